// One complete update over each channel against the simulated device, and over a line that
// loses replies: the flash must end up holding the file's image every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "controller/notify_queue.h"
#include "controller/operation_controller.h"
#include "sim/sim_device.h"
#include "sim/sim_hid_backend.h"
#include "sim/sim_pty_transport.h"
#include "sim/sim_udp_transport.h"
#include "tests/controller/fake_view.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hex_builder.h"
#include "tests/support/reference_image.h"
#include "tests/support/temp_file.h"

namespace {

enum class Transport { Pty, Udp, Hid };

// The name ends up in the test's own name, so it must be unique and hold only letters, digits and
// underscores.
struct TransportCase {
    const char* name;
    Transport transport;
    SimFaults faults;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// TransportCase; without it a failure would print the struct's raw bytes.
void PrintTo(const TransportCase& c, std::ostream* out) {
    *out << c.name;
}

// A dropEvery above zero also switches on the check for dropped replies at the end of the update
// test.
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
    faults.seed = 42;
    return faults;
}

// Member order matters here: the controller is built last, from references to the view, queue,
// clock and HID backend, and is destroyed first, while all of them still exist. The device comes
// first because the transports and the backend refer to it.
class UpdateOverTransport : public ::testing::TestWithParam<TransportCase> {
  protected:
    // The faults are set before a transport starts, so they cover the connection too. A failed
    // ASSERT here makes GoogleTest skip the test body.
    void SetUp() override {
        m_view.Watch(&m_controller);
        m_controller.InitControls();
        m_device.SetFaults(GetParam().faults);
        std::string error;
        switch (GetParam().transport) {
            case Transport::Pty:
                m_pty = std::make_unique<CSimPtyTransport>(m_device);
                ASSERT_TRUE(m_pty->Start(error)) << error;
                m_target.kind = CHANNEL_SERIAL;
                m_target.serialPath = m_pty->SlavePath();
                break;
            case Transport::Udp:
                m_udp = std::make_unique<CSimUdpTransport>(m_device);
                // Port 0 leaves the choice of a free port to the system, so the real number can be
                // read only after Start.
                ASSERT_TRUE(m_udp->Start(0, error)) << error;
                m_target.kind = CHANNEL_UDP;
                m_target.udpAddress = 0x7F000001;  // 127.0.0.1
                m_target.udpPort = m_udp->Port();
                break;
            // Nothing to start: the controller was given the simulated HID backend when it was
            // built.
            case Transport::Hid:
                m_target.kind = CHANNEL_HID;
                break;
        }
    }

    // Runs queued work until the view has counted a closed link; false means the limit of 60 ran
    // out first.
    bool PumpUntilClosed() {
        return PumpUntil(
            m_queue, m_controller, [&] { return m_view.linkClosed > 0; }, 60);
    }

    CSimDevice m_device;
    std::unique_ptr<CSimPtyTransport> m_pty;
    std::unique_ptr<CSimUdpTransport> m_udp;
    CSimHidBackend m_hid{m_device};
    CFastClock m_clock{10};
    CFakeView m_view;
    CNotifyQueue m_queue;
    COperationController m_controller{m_view, m_queue, &m_clock, &m_hid};
    ChannelTarget m_target;
};

TEST_P(UpdateOverTransport, FlashHoldsTheImageAfterAnUpdate) {
    const std::string text = MakeHexFile(150, 32);
    CTempFile file(text);
    ASSERT_TRUE(m_controller.LoadHexFile(file.Path()).Usable());
    ASSERT_TRUE(m_controller.Connect(m_target));
    // A successful Connect is not enough to go on: the device's version arrives later through the
    // queue, and Program is pressed only after that.
    ASSERT_TRUE(PumpUntil(
        m_queue, m_controller, [&] { return m_view.version.has_value(); }, 60));
    ASSERT_TRUE(m_controller.Program());
    ASSERT_TRUE(PumpUntilClosed());
    ASSERT_EQ(m_view.log.back(), "Device disconnected");
    // The closing line is last in the log, so the verification message is third from the end, with
    // one line between them. An extra log line after verification would break this index. The text
    // is matched letter for letter.
    EXPECT_EQ(m_view.log[m_view.log.size() - 3], "Verification successfull");
    EXPECT_EQ(m_view.results.back().outcome, Outcome::Success);

    // The expected flash comes from the tests' own reader, not from the controller's, so a parsing
    // mistake in the controller cannot hide in both sides of the comparison.
    const std::optional<std::vector<uint8_t>> image = reference::ExpectedFlash(text);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(m_device.FirstFlashMismatch(image->data(), image->size()), -1);
    EXPECT_EQ(m_device.Counters().framedWakes, 0u);
    // Without this check a dropping case could pass although no reply was ever lost.
    if (GetParam().faults.dropEvery > 0) {
        EXPECT_GT(m_device.Counters().repliesDropped, 0u);  // and resends made up for them
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, UpdateOverTransport,
    ::testing::Values(TransportCase{"pty", Transport::Pty, {}},
                      TransportCase{"udp", Transport::Udp, {}},
                      TransportCase{"hid", Transport::Hid, {}},
                      TransportCase{"pty_dropping", Transport::Pty, Dropping()},
                      TransportCase{"udp_dropping", Transport::Udp, Dropping()},
                      TransportCase{"pty_noisy", Transport::Pty, Noisy()}),
    [](const auto& param) { return std::string(param.param.name); });

// The removal of the open USB HID device closes the link at once and says so; another device's
// removal changes nothing.
TEST(HidRemoval, RemovalOfTheOpenDeviceDisconnects) {
    CSimDevice device;
    CSimHidBackend hid{device};
    CFastClock clock{10};
    CFakeView view;
    CNotifyQueue queue;
    COperationController controller{view, queue, &clock, &hid};
    ChannelTarget target;
    target.kind = CHANNEL_HID;
    ASSERT_TRUE(controller.Connect(target));
    ASSERT_TRUE(PumpUntil(
        queue, controller, [&] { return view.version.has_value(); }, 60));
    controller.OnDeviceRemoved("/dev/hidraw-other");
    EXPECT_TRUE(controller.DeviceConnected());
    // The path comes in capitals and must still be recognised as the open device's. No queue is
    // pumped between this call and the checks, so the link has to be closed by the time it
    // returns.
    controller.OnDeviceRemoved("/DEV/HIDRAW-SIM0");
    EXPECT_FALSE(controller.DeviceConnected());
    EXPECT_FALSE(controller.LinkOpen());
    EXPECT_EQ(view.linkClosed, 1);
    EXPECT_EQ(view.log.back(), "Device disconnected");
    // Calling back() on an empty vector is undefined, so this stops the test before the two checks
    // that follow.
    ASSERT_FALSE(view.results.empty());
    EXPECT_EQ(view.results.back().outcome, Outcome::DeviceRemoved);
    EXPECT_EQ(view.results.back().text, target.Describe() +
                                            " is gone: the device was removed; the device is in "
                                            "its bootloader");
    // Program was never called, so the counter must still be zero, in line with the message that
    // the device is in its bootloader.
    EXPECT_EQ(device.Counters().runs, 0u);
}

}  // namespace
