// The message for a HID device whose node the user may not open, checked as an unprivileged
// user on a real node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channels/hid_channel.h"
#include "fake_hid_backend.h"
#include "tests/support/as_nobody.h"

namespace {

constexpr uint32_t VID = 0x04D8;
constexpr uint32_t PID = 0x003C;

}  // namespace

// A hidraw node closed to the user: the message names the udev rule and how to make udev apply
// it, so that the user need not guess at "not found".
TEST(HidChannelSelection, NodeClosedToTheUserNamesTheUdevRuleAndTheReload) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "dropping privileges needs root";
    }
    char folder[] = "/tmp/velkor-hid-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string node = std::string(folder) + "/hidraw5";
    close(open(node.c_str(), O_CREAT | O_WRONLY, 0600));
    chmod(folder, 0755);
    const std::string detail = RunAsNobody([&] {
        CFakeBackend backend;
        backend.Add(node, VID, PID, false, "A1");
        CHidChannel channel(&backend);
        channel.Open(VID, PID);
        const OpenFailure& failure = channel.LastOpenFailure();
        return !failure ? std::string("no failure") : failure.headline + "\n" + failure.reason;
    });
    unlink(node.c_str());
    rmdir(folder);
    EXPECT_NE(detail.find("is present but cannot be opened"), std::string::npos) << detail;
    EXPECT_NE(detail.find("root:root -rw-------"), std::string::npos) << detail;
    EXPECT_NE(detail.find("udevadm control --reload-rules"), std::string::npos) << detail;
    EXPECT_NE(detail.find("ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"003c\""),
              std::string::npos)
        << detail;
}
