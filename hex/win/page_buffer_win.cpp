// Large blocks on Windows: the heap, which commits pages as they are first written. Huge pages
// there need a privilege that a technician's account does not hold.

#include <new>

#include "hex/page_buffer.h"

CPageBuffer::CPageBuffer(size_t bytes)
    : m_bytes(bytes > 0 ? new uint8_t[bytes] : nullptr), m_size(bytes) {}

void CPageBuffer::Release() {
    delete[] m_bytes;
    m_bytes = nullptr;
    m_size = 0;
}
