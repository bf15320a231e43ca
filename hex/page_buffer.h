#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// Memory for a large block that is written through once and then read: the text of a hex file,
// the flash image. A block of HUGE_PAGE_BYTES / 2 or more is mapped on its own, aligned to
// HUGE_PAGE_BYTES, rounded up to whole huge pages and offered huge pages where the system has
// them (on Linux, madvise MADV_HUGEPAGE), so that writing 5 MiB costs three page faults rather
// than 1,280. Smaller blocks, and every block on systems without that path, come from the heap.
// Contents are undefined until written. Moves, never copies; one owner, one thread at a time.
class CPageBuffer {
  public:
    static constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

    CPageBuffer() = default;
    // At least `bytes` bytes (Size() may be more: the rest of the last page). Throws
    // std::bad_alloc when the system has no memory for them.
    explicit CPageBuffer(size_t bytes);
    ~CPageBuffer() { Release(); }
    CPageBuffer(CPageBuffer&& other) noexcept
        : m_bytes(std::exchange(other.m_bytes, nullptr)),
          m_size(std::exchange(other.m_size, 0)),
          m_mapped(std::exchange(other.m_mapped, false)) {}
    CPageBuffer& operator=(CPageBuffer&& other) noexcept {
        if (this != &other) {
            Release();
            m_bytes = std::exchange(other.m_bytes, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_mapped = std::exchange(other.m_mapped, false);
        }
        return *this;
    }
    CPageBuffer(const CPageBuffer&) = delete;
    CPageBuffer& operator=(const CPageBuffer&) = delete;

    uint8_t* Bytes() { return m_bytes; }
    const uint8_t* Bytes() const { return m_bytes; }
    char* Chars() { return reinterpret_cast<char*>(m_bytes); }
    const char* Chars() const { return reinterpret_cast<const char*>(m_bytes); }
    // Bytes that may be used: at least what was asked for.
    size_t Size() const { return m_size; }
    // True when the block is mapped on its own (aligned to HUGE_PAGE_BYTES), false when it
    // comes from the heap.
    bool Mapped() const { return m_mapped; }

  private:
    // Gives the block back (the platform's way); empty afterwards.
    void Release();

    uint8_t* m_bytes = nullptr;
    size_t m_size = 0;
    bool m_mapped = false;
};
