#pragma once

#include <cstddef>
#include <cstdint>

#include "hex/page_buffer.h"
#include "hex/written_spans.h"

// The program flash the image stands for: device addresses 0x9D000000 to 0x9D4FFFFF.
constexpr uint32_t HEX_IMAGE_SIZE = 0x500000;
constexpr uint32_t HEX_IMAGE_BASE = 0x9D000000;
// Data at or above this address is for the boot flash and never part of the verified image.
constexpr uint32_t HEX_IMAGE_CEILING = 0x9FC00000;

// What one image pass found: the verification range, and what it left out.
struct FlashImageSummary {
    bool hasData = false;       // false: no data record was taken; start and length are 0
    uint32_t start = 0;         // device address, a multiple of 4
    uint32_t length = 0;        // bytes, a multiple of 4
    uint32_t records = 0;       // record lines read
    uint32_t dataBytes = 0;     // data bytes taken into the image
    uint32_t bootBytes = 0;     // data bytes at or above 0x9FC00000 (boot flash, never verified)
    uint32_t outsideBytes = 0;  // data bytes below 0x9FC00000 that the image cannot hold
    uint32_t firstOutsideAddress = 0;  // the first such address, when outsideBytes > 0
    uint32_t truncatedRecords = 0;     // data records whose count byte exceeds what the line holds
    // The first data record (1 for the first record) that writes an address again with other
    // data, 0 when none; the address; and, when it was watched (CFlashImageBuilder::Watch), the
    // last record before it that wrote there.
    uint32_t conflictRecord = 0;
    uint32_t conflictAddress = 0;
    uint32_t earlierRecord = 0;
};

// The flash as a file fills it: HEX_IMAGE_SIZE bytes, byte i standing for device address
// HEX_IMAGE_BASE + i, 0xFF wherever no data record writes. Owned by whoever builds it; one
// thread at a time (reading it may fill it in). Only the span that has been written or read
// since the last Clear is ever set to 0xFF, so a small file costs what it holds rather than
// 5 MiB, and untouched memory is never even paged in; the memory is a CPageBuffer, so what is
// paged in comes in huge pages where the system has them. Reads like the byte containers it is
// compared with (data(), size(), []).
class CFlashImage {
  public:
    CFlashImage() : m_bytes(HEX_IMAGE_SIZE) {}

    // The `count` bytes from image index `index` (index + count <= HEX_IMAGE_SIZE).
    const uint8_t* Range(uint32_t index, uint32_t count) const;
    // The whole image.
    const uint8_t* data() const { return Range(0, HEX_IMAGE_SIZE); }
    static constexpr size_t size() { return HEX_IMAGE_SIZE; }
    uint8_t operator[](size_t index) const { return *Range(static_cast<uint32_t>(index), 1); }

    // Back to 0xFF everywhere.
    void Clear() { m_coveredBegin = m_coveredEnd = 0; }
    // Copies `count` bytes to image index `index`; requires index + count <= HEX_IMAGE_SIZE.
    void Write(uint32_t index, const uint8_t* bytes, uint32_t count);

  private:
    // Sets what lies between the covered span and [begin, end) to 0xFF and widens the span.
    void Cover(uint32_t begin, uint32_t end) const;

    mutable CPageBuffer m_bytes;  // filled in as it is read (Cover)
    // The bytes in [m_coveredBegin, m_coveredEnd) hold the image; the others are not set yet.
    mutable uint32_t m_coveredBegin = 0;
    mutable uint32_t m_coveredEnd = 0;
};

// Builds an image record by record, in the order a programming pass takes them: the image of
// exactly the records given. One thread; the image must outlive the builder.
class CFlashImageBuilder {
  public:
    // Sets the image back to 0xFF.
    explicit CFlashImageBuilder(CFlashImage& image);
    // Applies one decoded record of `count` bytes (count >= 1): a data record's bytes go into
    // the image (bit 31 of its address set), an address record sets the base.
    void Apply(const uint8_t* record, uint32_t count);
    // The verification range of what was applied, and what was left out.
    FlashImageSummary Finish() const;
    // Notes which record last wrote `address` before the first conflict (earlierRecord).
    void Watch(uint32_t address) { m_watched = address; }

  private:
    // Marks [address, address + count) written; notes the first conflict and the watched writer.
    void Claim(CWrittenSpans& spans, uint64_t address, const uint8_t* data, uint32_t count);

    // Copies the part of a data record that the image holds and accounts for the rest.
    void TakeData(uint32_t address, const uint8_t* data, uint8_t count);

    CFlashImage& m_image;
    FlashImageSummary m_summary;
    uint32_t m_base = 0;  // set by the last address record
    // Addresses in 64 bits, so that a record ending at the top of the 32-bit space never wraps.
    uint64_t m_lowest = UINT64_MAX;
    uint64_t m_highestEnd = 0;
    CWrittenSpans m_inside{false};  // the image keeps their bytes
    CWrittenSpans m_outside{true};
    uint64_t m_watched = CWrittenSpans::NO_CONFLICT;
};
