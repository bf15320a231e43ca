/*
 * Replaces or enlarges a text's block by filling a new buffer first, then moving it in.
 */
#include <cstring>

#include "hex/hex_snapshot.h"

CHexText& CHexText::operator=(std::string_view text) {
    CPageBuffer buffer(text.size());
    if (!text.empty()) {
        std::memcpy(buffer.Chars(), text.data(), text.size());
    }
    // The old block is freed only here, after the copy, so `text` may view this object's own
    // characters.
    m_buffer = std::move(buffer);
    m_size = text.size();
    return *this;
}

void CHexText::Reserve(size_t bytes) {
    if (bytes <= m_buffer.Size()) {
        return;
    }
    CPageBuffer buffer(bytes);
    if (m_size > 0) {
        std::memcpy(buffer.Chars(), m_buffer.Chars(), m_size);
    }
    m_buffer = std::move(buffer);
}
