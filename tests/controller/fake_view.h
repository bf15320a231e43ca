#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "controller/notify_queue.h"
#include "controller/operation_controller.h"
#include "controller/operation_view.h"

// Records what the controller shows, and checks after every change of the controls that they
// keep the window's rules: nothing can be pressed while a chain runs, Program only when
// connected with a file, the port list only while not connected, the baud list never.
class CFakeView final : public IOperationView {
  public:
    void Watch(const COperationController* controller) { m_pController = controller; }

    void AppendLogLine(const std::string& line, LogLevel level) override {
        log.push_back(line);
        if (level == LogLevel::Problem) {
            problems.push_back(line);
        }
    }
    void ClearLog() override { log.clear(); }
    void ShowControls(const ControlStates& states) override {
        controls = states;
        ++controlUpdates;
        if (m_pController == nullptr) {
            return;
        }
        const COperationController& c = *m_pController;
        if (c.ProgramSequence()) {
            EXPECT_FALSE(states.loadFile || states.connect || states.program);
        }
        EXPECT_EQ(states.program, c.DeviceConnected() && c.HexLoaded() && !c.ProgramSequence());
        EXPECT_EQ(states.portList, !c.DeviceConnected());
        EXPECT_EQ(states.connectCaption, c.DeviceConnected() ? "Disconnect" : "Connect");
        EXPECT_FALSE(states.baudList);
    }
    void SetFilePath(const std::string& path) override { filePath = path; }
    void ShowMessageBox(const std::string& text, const std::string& boxCaption,
                        MessageIcon) override {
        boxes.push_back(boxCaption + ": " + text);
    }
    void ShowProgress(const ProgressInfo& progress) override {
        progressReports.push_back(progress);
    }
    void StartProgressTimer(uint32_t periodMs) override { timerPeriodMs = periodMs; }
    void OnConnected(uint8_t major, uint8_t minor) override {
        version = std::to_string(major) + "." + std::to_string(minor);
    }
    void OnProgrammingStarted(const UpdatePlan&, uint64_t) override { programmingStarted = true; }
    void OnResult(const OperationResult& result) override { results.push_back(result); }
    void OnLinkClosed() override { ++linkClosed; }
    void Trace(const std::string& line) override { traces.push_back(line); }

    // The first result that was not a success, if any.
    std::optional<OperationResult> Failure() const {
        for (const OperationResult& result : results) {
            if (!result.Succeeded()) {
                return result;
            }
        }
        return std::nullopt;
    }

    std::vector<std::string> log;
    std::vector<std::string> problems;
    ControlStates controls;
    int controlUpdates = 0;
    std::string filePath;
    std::vector<std::string> boxes;
    std::vector<ProgressInfo> progressReports;
    uint32_t timerPeriodMs = 0;
    std::optional<std::string> version;
    bool programmingStarted = false;
    std::vector<OperationResult> results;
    int linkClosed = 0;
    std::vector<std::string> traces;

  private:
    const COperationController* m_pController = nullptr;
};

// Hands the worker's notices to the controller until `done` says so, at most `seconds`. True
// when it did.
template <typename Done>
bool PumpUntil(CNotifyQueue& queue, COperationController& controller, Done done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        queue.DispatchOne(controller, 20);
    }
    return true;
}
