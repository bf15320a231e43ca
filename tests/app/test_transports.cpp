// One complete update over each channel against the simulated device, and over a line that
// loses replies: the flash must end up holding the file's image every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/notify_queue.h"
#include "app/operation_controller.h"
#include "channels/serial_channel.h"
#include "sim/sim_device.h"
#include "sim/sim_hid_backend.h"
#include "sim/sim_pty_transport.h"
#include "sim/sim_udp_transport.h"
#include "tests/app/fake_view.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hex_builder.h"
#include "tests/support/temp_file.h"

namespace {

// Runs the same update, from loading a file to the final disconnect, over a pseudo-terminal, UDP
// and HID, with some cases losing or spoiling traffic. Each case names a transport and a set of
// faults; the fixture's SetUp starts that transport on the simulated device and points the
// controller at it. The single test then clicks through the update and compares the device's flash
// with an image built afresh from the file.
enum class Transport { Pty, Udp, Hid };

struct TransportCase {
    const char* name;
    Transport transport;
    SimFaults faults;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// TransportCase.
void PrintTo(const TransportCase& c, std::ostream* out) {
    *out << c.name;
}

SimFaults Dropping() {
    SimFaults faults;
    faults.dropEvery = 4;
    return faults;
}

SimFaults Noisy() {
    SimFaults faults;
    faults.noiseBytes = 7;
    faults.duplicateRate = 0.2;
    faults.corruptRate = 0.1;
    // A fixed seed makes the random faults repeat from run to run.
    faults.seed = 42;
    return faults;
}

class UpdateOverTransport : public ::testing::TestWithParam<TransportCase> {
  protected:
    void SetUp() override {
        SetMessageSink([](const MessageBoxRequest&) {});
        m_controller.InitControls();
        // Set before the transport starts, so the faults are in force from the first request.
        m_device.SetFaults(GetParam().faults);
        std::string error;
        switch (GetParam().transport) {
            // The braces are needed: a jump to a later case label must not pass the initialisation
            // of number.
            case Transport::Pty: {
                m_pty = std::make_unique<CSimPtyTransport>(m_device);
                ASSERT_TRUE(m_pty->Start(error)) << error;
                const uint32_t number =
                    CSerialPortRegistry::Instance().NumberForPath(m_pty->SlavePath());
                m_view.ports = {"COM" + std::to_string(number)};
                break;
            }
            case Transport::Udp:
                m_udp = std::make_unique<CSimUdpTransport>(m_device);
                // Port 0 lets the system pick a free one, so the number can only be read after
                // Start.
                ASSERT_TRUE(m_udp->Start(0, error)) << error;
                m_controller.m_selectedChannel = CHANNEL_UDP;
                m_controller.m_udpAddress = 0x7F000001;  // 127.0.0.1
                m_controller.m_udpPort = m_udp->Port();
                break;
            case Transport::Hid:
                m_hid = std::make_unique<CSimHidBackend>(m_device);
                // The session gets a plain pointer; the fixture keeps ownership, and m_hid is
                // declared before the controller so that it is destroyed after it.
                m_controller.Session().m_hid.SetBackend(m_hid.get());
                m_controller.m_selectedChannel = CHANNEL_HID;
                break;
        }
    }
    void TearDown() override { SetMessageSink(nullptr); }

    bool PumpUntil(OperationEvent event) {
        return ::PumpUntil(m_queue, m_controller, m_view, event, 60);
    }

    CSimDevice m_device;
    std::unique_ptr<CSimPtyTransport> m_pty;
    std::unique_ptr<CSimUdpTransport> m_udp;
    std::unique_ptr<CSimHidBackend> m_hid;
    CFastClock m_clock{10};
    CFakeView m_view;
    CNotifyQueue m_queue;
    COperationController m_controller{m_view, m_queue, &m_clock};
};

TEST_P(UpdateOverTransport, FlashHoldsTheImageAfterAnUpdate) {
    const bool hid = GetParam().transport == Transport::Hid;
    CTempFile file(MakeHexFile(150, 32));
    m_view.nextFile = file.Path();
    m_controller.OnBnClickedLoadFile();
    m_controller.OnBnClickedConnect();
    ASSERT_TRUE(PumpUntil(OperationEvent::Connected));
    m_controller.OnBnClickedProgram();
    ASSERT_TRUE(PumpUntil(OperationEvent::Disconnected));
    ASSERT_EQ(m_view.log.back(), "Device disconnected");
    // The two lines after it report the run and the disconnect.
    EXPECT_EQ(m_view.log[m_view.log.size() - 3], "Verification successfull");

    CHexSource source;
    ASSERT_TRUE(source.OpenPath(file.Path()));
    const FlashImageSummary image = source.BuildFlashImage();
    EXPECT_EQ(m_device.FirstFlashMismatch(s_flashImage, image.length), -1);
    EXPECT_EQ(m_device.Counters().framedWakes, 0u);
    if (GetParam().faults.dropEvery > 0) {
        // Without this a dropping case could pass although no reply was ever lost.
        EXPECT_GT(m_device.Counters().repliesDropped, 0u);  // and resends made up for them
    }
    if (hid) {
        EXPECT_TRUE(m_controller.Session().m_hid.MatchesDevicePath("/DEV/HIDRAW-SIM0"));
    }
}

// The case names become part of the test names, which then end in "/pty_noisy" for instance, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Channels, UpdateOverTransport,
    ::testing::Values(TransportCase{"pty", Transport::Pty, {}},
                      TransportCase{"udp", Transport::Udp, {}},
                      TransportCase{"hid", Transport::Hid, {}},
                      TransportCase{"pty_dropping", Transport::Pty, Dropping()},
                      TransportCase{"udp_dropping", Transport::Udp, Dropping()},
                      TransportCase{"pty_noisy", Transport::Pty, Noisy()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
