/*
 * Swaps the global message sink for one that appends to a vector and puts the earlier sink back on
 * destruction, so nested recorders must end in reverse order of creation.
 */
#pragma once

#include <string>
#include <vector>

#include "channels/message_box.h"

// Records every message shown while it lives, in place of the installed sink.
class CMessageRecorder {
  public:
    CMessageRecorder() {
        m_previous =
            SetMessageSink([this](const MessageBoxRequest& r) { m_messages.push_back(r); });
    }
    ~CMessageRecorder() { SetMessageSink(m_previous); }
    // The sink holds this object's address, and a copy would restore the earlier sink a second
    // time.
    CMessageRecorder(const CMessageRecorder&) = delete;
    CMessageRecorder& operator=(const CMessageRecorder&) = delete;

    const std::vector<MessageBoxRequest>& Messages() const { return m_messages; }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const MessageBoxRequest& m : m_messages) {
            texts.push_back(m.text);
        }
        return texts;
    }

  private:
    MessageSink m_previous;
    std::vector<MessageBoxRequest> m_messages;
};
