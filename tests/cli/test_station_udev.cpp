// The station's watch on udev, under umockdev: a tty device is added and removed in a mock
// /sys and /dev, udev's events reach the monitor as they would from udevd, and the slot sees the
// unit arrive and leave. Run through umockdev-wrapper (ctest does); skipped without it.
#include <gtest/gtest.h>
#include <poll.h>
#include <umockdev.h>

#include "cli/station_presence.h"

namespace {

constexpr const char* SYSFS_PATH = "/sys/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0";
constexpr const char* DEVICE =
    "P: /devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0\n"
    "N: ttyUSB0\n"
    "E: DEVNAME=/dev/ttyUSB0\n"
    "E: SUBSYSTEM=tty\n"
    "E: MAJOR=188\n"
    "E: MINOR=0\n"
    "A: dev=188:0\n";

// Waits up to a second for the watch's descriptor, then takes what came.
bool EventCame(CUnitWatch& watch) {
    pollfd ready{watch.Fd(), POLLIN, 0};
    return poll(&ready, 1, 1000) > 0 && watch.TakeEvents();
}

TEST(StationUdev, SlotSeesAUnitArriveAndLeave) {
    if (!umockdev_in_mock_environment()) {
        GTEST_SKIP() << "run through umockdev-wrapper";
    }
    UMockdevTestbed* testbed = umockdev_testbed_new();
    StationSlot slot;
    slot.target.kind = CHANNEL_SERIAL;
    slot.selector = "/dev/ttyUSB0";
    EXPECT_TRUE(UdevAnnounces(slot));

    CUnitWatch watch;
    ASSERT_TRUE(watch.Start());
    ASSERT_GE(watch.Fd(), 0);
    std::string why;
    EXPECT_EQ(FindUnit(slot, why), "");
    EXPECT_FALSE(why.empty());

    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, DEVICE, &error))
        << (error != nullptr ? error->message : "");
    umockdev_testbed_uevent(testbed, SYSFS_PATH, "add");
    ASSERT_TRUE(EventCame(watch));
    const std::string node = FindUnit(slot, why);
    EXPECT_NE(node, "") << why;
    EXPECT_FALSE(UnitLeft(slot, node));

    // Nothing happened since: no event wakes the station.
    pollfd quiet{watch.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&quiet, 1, 200), 0);

    umockdev_testbed_uevent(testbed, SYSFS_PATH, "remove");
    umockdev_testbed_remove_device(testbed, SYSFS_PATH);
    ASSERT_TRUE(EventCame(watch));
    EXPECT_TRUE(UnitLeft(slot, node));
    EXPECT_EQ(FindUnit(slot, why), "");
    g_object_unref(testbed);
}

}  // namespace
