#include "channels/message_box.h"

#include <cstdio>
#include <utility>

namespace {

// Without a face (a test binary, a tool linking the engine alone) a failure still reaches the
// user on stderr rather than vanishing.
void PrintToStderr(const MessageBoxRequest& request) {
    std::string line;
    if (!request.caption.empty()) {
        line += request.caption + ": ";
    }
    line += request.text;
    if (!request.detail.empty()) {
        line += " (" + request.detail + ")";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

MessageSink& InstalledSink() {
    static MessageSink s_sink = PrintToStderr;
    return s_sink;
}

}  // namespace

MessageSink SetMessageSink(MessageSink sink) {
    MessageSink previous = std::move(InstalledSink());
    InstalledSink() = sink ? std::move(sink) : MessageSink(PrintToStderr);
    return previous;
}

void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon,
                 const std::string& detail) {
    MessageBoxRequest request;
    request.text = text;
    request.caption = caption;
    request.icon = icon;
    request.detail = detail;
    InstalledSink()(request);
}
