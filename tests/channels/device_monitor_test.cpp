#include "channels/device_monitor.h"

#include <gtest/gtest.h>

TEST(DeviceMonitor, IdleMonitorHasNoEvent) {
    CDeviceMonitor monitor;
    EXPECT_EQ(monitor.Fd(), -1);
    EXPECT_FALSE(monitor.ReadEvent().has_value());
    if (!monitor.Start()) {
        GTEST_SKIP() << "udev netlink is not available here";
    }
    EXPECT_GE(monitor.Fd(), 0);
    // Nothing is plugged in during the test; the read must not block.
    for (int i = 0; i < 100; ++i) {
        std::optional<DeviceEvent> event = monitor.ReadEvent();
        if (!event) {
            break;
        }
        EXPECT_FALSE(event->action.empty());
    }
    monitor.Stop();
    EXPECT_EQ(monitor.Fd(), -1);
}
