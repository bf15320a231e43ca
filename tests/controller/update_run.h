#pragma once

#include <functional>
#include <string>

#include "controller/notify_queue.h"
#include "controller/operation_controller.h"
#include "tests/controller/fake_view.h"
#include "tests/support/fake_clock.h"
#include "tests/support/reference_image.h"
#include "tests/support/temp_file.h"

// One whole update of `text` through the controller to a device on 127.0.0.1:`udpPort`, with
// time running 10 times faster: load, connect, program, and a Disconnect after any failure, as
// a technician would press them. `afterProgram`, when given, is called with the file's path
// right after Program was pressed. The outcome is the first failure's, else the program run's.
class CUpdateRun {
  public:
    // A file already on disk, named as the user named it.
    struct FilePath {
        std::string path;
    };

    CUpdateRun(uint16_t udpPort, const std::string& text,
               const std::function<void(const std::string&)>& afterProgram = nullptr) {
        CTempFile file(text);
        Run(udpPort, file.Path(), afterProgram);
    }
    CUpdateRun(uint16_t udpPort, const FilePath& file) { Run(udpPort, file.path, nullptr); }

  private:
    void Run(uint16_t udpPort, const std::string& path,
             const std::function<void(const std::string&)>& afterProgram) {
        CFastClock clock(10);
        CNotifyQueue queue;
        COperationController controller(m_view, queue, &clock);
        m_view.Watch(&controller);
        controller.InitControls();
        const FileVerdict verdict = controller.LoadHexFile(path);
        if (!verdict.Usable()) {
            m_refusal = verdict.Message();
        } else {
            m_image = reference::ExpectedFlash(std::string(verdict.file->Snapshot()->text))
                          .value_or(std::vector<uint8_t>());
        }
        ChannelTarget target;
        target.kind = CHANNEL_UDP;
        target.udpAddress = 0x7F000001;
        target.udpPort = udpPort;
        if (verdict.Usable() && controller.Connect(target)) {
            auto pump = [&](auto done) { return PumpUntil(queue, controller, done, 120); };
            if (pump([&] { return !m_view.results.empty(); }) && m_view.version) {
                controller.Program();
                if (afterProgram) {
                    afterProgram(path);
                }
            }
            pump([&] { return m_view.linkClosed > 0 || m_view.Failure().has_value(); });
            controller.Disconnect(true);
            pump([&] { return !controller.LinkOpen(); });
        }
        m_log = controller.LogText();
    }

  public:
    ::Outcome Outcome() const {
        if (!m_refusal.empty()) {
            return Outcome::FileRefused;
        }
        if (const auto failure = m_view.Failure()) {
            return failure->outcome;
        }
        return m_view.results.empty() ? Outcome::Failed : m_view.results.back().outcome;
    }
    // The sentence the window shows for the first failure ("" after a success): the reason of
    // a refused file, or the failed operation's result.
    std::string FailureText() const {
        if (!m_refusal.empty()) {
            return m_refusal;
        }
        const auto failure = m_view.Failure();
        return failure ? failure->text : "";
    }
    // The flash the device must hold: the file's, by the tests' own reader (empty when that
    // reader cannot read the file).
    const std::vector<uint8_t>& Image() const { return m_image; }
    const std::string& Log() const { return m_log; }
    const CFakeView& View() const { return m_view; }

  private:
    CFakeView m_view;
    std::vector<uint8_t> m_image;
    std::string m_log;
    std::string m_refusal;
};
