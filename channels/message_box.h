#pragma once

#include <functional>
#include <optional>
#include <string>

// The message layer through which the engine shows failures the operator must see. The face
// installs a sink: the window shows a modal box, the command line prints to stderr, tests record.
// The text is the system's own; `detail` may carry the system's reason (for example
// "/dev/ttyUSB0: Permission denied") so that the user can act on it.

enum class MessageIcon { None, Error, Question, Warning, Information };

struct MessageBoxRequest {
    std::string text;
    std::string caption;  // empty: the face's default caption
    MessageIcon icon = MessageIcon::None;
    std::string detail;
};

using MessageSink = std::function<void(const MessageBoxRequest&)>;

// Installs the sink (an empty function restores the default, which prints to stderr) and returns
// the one it replaces. Not thread-safe against concurrent ShowMessage; install at start-up.
MessageSink SetMessageSink(MessageSink sink);

// Shows a message through the installed sink and returns when the sink returns (a modal box
// returns after the user has dismissed it). Called on the thread that opens channels.
void ShowMessage(const std::string& text, const std::string& caption = "",
                 MessageIcon icon = MessageIcon::None, const std::string& detail = "");
