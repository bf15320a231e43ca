/*
 * Checks that a shown message reaches the installed sink with all its fields, and that the default
 * sink, which prints to stderr, is back in use once a recorder is gone or an empty sink is set.
 */
#include "channels/message_box.h"

#include <gtest/gtest.h>

#include "message_recorder.h"

TEST(MessageBox, SinkReceivesEveryFieldAndIsRestored) {
    {
        CMessageRecorder recorder;
        ShowMessage("Socket creation failed!", "Socket Error", MessageIcon::Error, "socket: why");
        ASSERT_EQ(recorder.Messages().size(), 1u);
        const MessageBoxRequest& m = recorder.Messages()[0];
        EXPECT_EQ(m.text, "Socket creation failed!");
        EXPECT_EQ(m.caption, "Socket Error");
        EXPECT_EQ(m.icon, MessageIcon::Error);
        EXPECT_EQ(m.detail, "socket: why");
    }
    // With the recorder gone the default sink prints; it must not throw or call a dead sink.
    testing::internal::CaptureStderr();
    ShowMessage("Not able to open com port!", "", MessageIcon::None, "/dev/ttyX: No such file");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Not able to open com port!"), std::string::npos);
    EXPECT_NE(printed.find("/dev/ttyX: No such file"), std::string::npos);
}

TEST(MessageBox, EmptySinkRestoresDefault) {
    MessageSink previous = SetMessageSink(MessageSink());
    testing::internal::CaptureStderr();
    ShowMessage("text", "Caption");
    // Compared in full: without a detail text the default sink prints one line and nothing after
    // it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Caption: text\n");
    // The sink is global to the process, so later tests would otherwise inherit the change.
    SetMessageSink(previous);
}
