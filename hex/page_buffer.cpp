#include "hex/page_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace {

size_t RoundUp(size_t bytes, size_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

// `bytes` (a multiple of HUGE_PAGE_BYTES) mapped at an address that is a multiple of
// HUGE_PAGE_BYTES, or null. The kernel aligns only to the small page: map one huge page more
// and give back what lies before and after the aligned part.
uint8_t* MapAligned(size_t bytes) {
    constexpr size_t ALIGN = CPageBuffer::HUGE_PAGE_BYTES;
    const size_t mapped = bytes + ALIGN;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = RoundUp(start, ALIGN);
    if (aligned > start) {
        munmap(raw, aligned - start);
    }
    const uintptr_t tail = aligned + bytes;
    const uintptr_t end = start + mapped;
    if (end > tail) {
        munmap(reinterpret_cast<void*>(tail), end - tail);
    }
#ifdef MADV_HUGEPAGE
    // Advice only: a system that keeps huge pages off still gives small ones.
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<uint8_t*>(aligned);
}

}  // namespace

CPageBuffer::CPageBuffer(size_t bytes) {
    if (bytes >= HUGE_PAGE_BYTES / 2) {
        const size_t size = RoundUp(bytes, HUGE_PAGE_BYTES);
        m_bytes = MapAligned(size);
        if (m_bytes == nullptr) {
            throw std::bad_alloc();
        }
        m_size = size;
        m_mapped = true;
        return;
    }
    // A page of its own would cost more than it saves.
    m_bytes = bytes > 0 ? new uint8_t[bytes] : nullptr;
    m_size = bytes;
}

void CPageBuffer::Release() {
    if (m_mapped) {
        munmap(m_bytes, m_size);
    } else {
        delete[] m_bytes;
    }
    m_bytes = nullptr;
    m_size = 0;
    m_mapped = false;
}
