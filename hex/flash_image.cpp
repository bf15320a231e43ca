#include "hex/flash_image.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "hex/hex_lines.h"

namespace {

constexpr uint32_t ADDRESS_BIT31 = 0x80000000;
constexpr uint64_t IMAGE_END = uint64_t{HEX_IMAGE_BASE} + HEX_IMAGE_SIZE;

// Header byte `index` of a decoded record, 0 when the line was too short to hold it.
uint8_t HeaderByte(const uint8_t* record, uint32_t count, uint32_t index) {
    return index < count ? record[index] : 0;
}

}  // namespace

void CFlashImage::Cover(uint32_t begin, uint32_t end) const {
    uint8_t* bytes = m_bytes.Bytes();
    if (m_coveredBegin == m_coveredEnd) {
        std::memset(bytes + begin, 0xFF, end - begin);
        m_coveredBegin = begin;
        m_coveredEnd = end;
        return;
    }
    if (begin < m_coveredBegin) {
        std::memset(bytes + begin, 0xFF, m_coveredBegin - begin);
        m_coveredBegin = begin;
    }
    if (end > m_coveredEnd) {
        std::memset(bytes + m_coveredEnd, 0xFF, end - m_coveredEnd);
        m_coveredEnd = end;
    }
}

const uint8_t* CFlashImage::Range(uint32_t index, uint32_t count) const {
    Cover(index, index + count);
    return m_bytes.Bytes() + index;
}

void CFlashImage::Write(uint32_t index, const uint8_t* bytes, uint32_t count) {
    Cover(index, index + count);
    std::memcpy(m_bytes.Bytes() + index, bytes, count);
}

CFlashImageBuilder::CFlashImageBuilder(CFlashImage& image) : m_image(image) {
    m_image.Clear();
}

void CFlashImageBuilder::Claim(CWrittenSpans& spans, uint64_t address, const uint8_t* data,
                               uint32_t count) {
    const uint64_t conflict =
        spans.Write(address, data, count, [this](uint64_t from, uint32_t bytes) {
            return m_image.Range(static_cast<uint32_t>(from - HEX_IMAGE_BASE), bytes);
        });
    if (conflict != CWrittenSpans::NO_CONFLICT && m_summary.conflictRecord == 0) {
        m_summary.conflictRecord = m_summary.records;
        m_summary.conflictAddress = static_cast<uint32_t>(conflict);
    }
    if (m_summary.conflictRecord == 0 && m_watched >= address && m_watched < address + count) {
        m_summary.earlierRecord = m_summary.records;
    }
}

void CFlashImageBuilder::TakeData(uint32_t address, const uint8_t* data, uint8_t count) {
    if (address >= HEX_IMAGE_CEILING) {
        m_summary.bootBytes += count;  // boot flash: never part of the verified image
        Claim(m_outside, address, data, count);
        return;
    }
    const uint64_t begin = address;
    const uint64_t end = begin + count;
    const uint64_t insideBegin = std::max<uint64_t>(begin, HEX_IMAGE_BASE);
    const uint64_t insideEnd = std::min(end, IMAGE_END);
    uint32_t inside = 0;
    if (insideBegin < insideEnd) {
        const uint8_t skipped = static_cast<uint8_t>(insideBegin - begin);
        inside = static_cast<uint8_t>(insideEnd - insideBegin);
        Claim(m_inside, insideBegin, data + skipped, inside);
        m_image.Write(static_cast<uint32_t>(insideBegin - HEX_IMAGE_BASE), data + skipped, inside);
        m_summary.dataBytes += inside;
        m_lowest = std::min(m_lowest, insideBegin);
        m_highestEnd = std::max(m_highestEnd, insideEnd);
    }
    if (inside < count) {
        // Flash the image cannot stand for: left out of the image and of the range, so the
        // device is asked only about addresses the tool can vouch for.
        if (m_summary.outsideBytes == 0) {
            const uint64_t firstOutside =
                begin < HEX_IMAGE_BASE ? begin : std::max(begin, IMAGE_END);
            m_summary.firstOutsideAddress = static_cast<uint32_t>(firstOutside);
        }
        m_summary.outsideBytes += count - inside;
        if (begin < HEX_IMAGE_BASE) {
            Claim(m_outside, begin, data,
                  static_cast<uint32_t>(std::min<uint64_t>(end, HEX_IMAGE_BASE) - begin));
        }
        if (end > IMAGE_END) {
            const uint64_t from = std::max(begin, IMAGE_END);
            Claim(m_outside, from, data + (from - begin), static_cast<uint32_t>(end - from));
        }
    }
}

void CFlashImageBuilder::Apply(const uint8_t* record, uint32_t count) {
    ++m_summary.records;
    const uint8_t declared = record[0];
    const uint32_t held = count > 4 ? count - 4 : 0;  // bytes after the header
    const uint8_t available = static_cast<uint8_t>(std::min<uint32_t>(declared, held));
    const uint32_t offset =
        (uint32_t{HeaderByte(record, count, 1)} << 8) | HeaderByte(record, count, 2);
    const uint8_t type = HeaderByte(record, count, 3);

    if (type == RECORD_DATA) {
        if (available < declared) {
            ++m_summary.truncatedRecords;  // only the bytes the line holds are used
        }
        if (available > 0) {
            // base + offset stays below 2^32 (at most 0xFFFF0000 + 0xFFFF).
            TakeData((m_base + offset) | ADDRESS_BIT31, record + 4, available);
        }
        return;
    }
    // Address records: a data byte the record does not hold counts as 0.
    const uint32_t value = (uint32_t{available >= 1 ? record[4] : uint8_t{0}} << 8) |
                           (available >= 2 ? record[5] : uint8_t{0});
    if (type == RECORD_SEGMENT_ADDRESS) {
        m_base = value << 4;
    } else if (type == RECORD_LINEAR_ADDRESS) {
        m_base = value << 16;
    } else {
        m_base = 0;  // end of file, start addresses and unknown types; the pass goes on
    }
}

FlashImageSummary CFlashImageBuilder::Finish() const {
    FlashImageSummary summary = m_summary;
    if (m_highestEnd == 0) {
        return summary;  // nothing taken: no range to verify
    }
    // Both ends lie inside the image, whose bounds are multiples of 4, so the rounded range
    // stays inside it too.
    const uint64_t start = m_lowest & ~uint64_t{3};
    const uint64_t end = (m_highestEnd + 3) & ~uint64_t{3};
    summary.hasData = true;
    summary.start = static_cast<uint32_t>(start);
    summary.length = static_cast<uint32_t>(end - start);
    return summary;
}
