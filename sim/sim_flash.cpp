/*
 * Models the program flash as one byte array and fills it from binary Intel HEX records.
 * ProgramRecords walks a request record by record: address records set m_base, and data records
 * are written relative to it. Writes, CRC and single-byte reads share FlashIndex, so they agree on
 * what lies outside the flash. m_base outlives a call, so a programming run may span several
 * requests, fed in order after Erase.
 */
#include "sim/sim_flash.h"

#include <algorithm>

#include "link/crc16.h"

namespace {

constexpr uint8_t RECORD_DATA = 0;
constexpr uint8_t RECORD_EOF = 1;
constexpr uint8_t RECORD_SEGMENT = 2;
constexpr uint8_t RECORD_LINEAR = 4;
constexpr size_t RECORD_OVERHEAD = 5;  // count, two offset bytes, type, checksum

// Index of a physical address in the flash model, or -1 when outside it.
int64_t FlashIndex(uint32_t deviceAddress) {
    // 0x9D000010 masks to 0x1D000010 and so gives index 0x10.
    const uint32_t physical = deviceAddress & CSimFlash::PHYSICAL_MASK;
    if (physical < CSimFlash::PHYSICAL_BASE ||
        physical - CSimFlash::PHYSICAL_BASE >= CSimFlash::SIZE_BYTES) {
        return -1;
    }
    return physical - CSimFlash::PHYSICAL_BASE;
}

}  // namespace

CSimFlash::CSimFlash() : m_bytes(SIZE_BYTES, 0xFF) {}

void CSimFlash::Erase() {
    std::fill(m_bytes.begin(), m_bytes.end(), 0xFF);
    m_base = 0;
    m_bPartlyProgrammed = true;
}

void CSimFlash::ProgramRecords(const uint8_t* records, size_t bytes, SimProgramTally& tally) {
    size_t offset = 0;
    while (offset + RECORD_OVERHEAD <= bytes) {
        const uint8_t* record = records + offset;
        const size_t recordBytes = RECORD_OVERHEAD + record[0];
        // The count byte may promise more than the request holds. Returning here keeps the check
        // after the loop from counting the same record twice.
        if (offset + recordBytes > bytes) {
            ++tally.truncatedRecords;
            return;
        }
        offset += recordBytes;
        ++tally.records;

        // The checksum byte is part of the sum, so an intact record adds up to 0 modulo 256: 00 00
        // 00 01 FF gives 0x100, which is cut to 0.
        uint8_t sum = 0;
        for (size_t i = 0; i < recordBytes; ++i) {
            sum = static_cast<uint8_t>(sum + record[i]);
        }
        if (sum != 0) {
            ++tally.badChecksumRecords;
            if (m_bCheckChecksums) {
                continue;  // a damaged record is not written
            }
        }
        const uint8_t count = record[0];
        const uint32_t recordOffset = (static_cast<uint32_t>(record[1]) << 8) | record[2];
        const uint8_t* data = record + 4;
        switch (record[3]) {
            case RECORD_DATA:
                ++tally.dataRecords;
                WriteData(m_base + recordOffset, data, count, tally);
                break;
            case RECORD_EOF:
                m_base = 0;
                m_bPartlyProgrammed = false;
                break;
            case RECORD_SEGMENT:
                if (count >= 2) {
                    m_base = ((static_cast<uint32_t>(data[0]) << 8) | data[1]) << 4;
                }
                break;
            case RECORD_LINEAR:
                if (count >= 2) {
                    // Data bytes 1D 00 give a base of 0x1D000000; a record with fewer than two
                    // data bytes leaves the base as it was.
                    m_base = ((static_cast<uint32_t>(data[0]) << 8) | data[1]) << 16;
                }
                break;
            default:
                break;  // start address records mean nothing to the bootloader
        }
    }
    // One to four bytes left over cannot hold a record and count as one truncated record.
    if (offset < bytes) {
        ++tally.truncatedRecords;
    }
}

void CSimFlash::WriteData(uint32_t address, const uint8_t* data, size_t count,
                          SimProgramTally& tally) {
    for (size_t i = 0; i < count; ++i) {
        // Checked for each byte, so a record that crosses the end of the flash still writes the
        // part that lies inside.
        const int64_t index = FlashIndex(address + static_cast<uint32_t>(i));
        if (index < 0) {
            ++tally.bytesOutsideFlash;  // boot flash and beyond are not this bootloader's to write
            continue;
        }
        m_bytes[static_cast<size_t>(index)] = data[i];
    }
}

uint16_t CSimFlash::RangeCrc(uint32_t start, uint32_t length) const {
    static const std::vector<uint8_t> s_erased(4096, 0xFF);
    uint16_t crc = 0;
    uint64_t done = 0;
    while (done < length) {
        const uint32_t address = start + static_cast<uint32_t>(done);
        const uint64_t left = length - done;
        const int64_t index = FlashIndex(address);
        uint64_t span = 0;
        if (index >= 0) {
            span = std::min<uint64_t>(left, SIZE_BYTES - static_cast<uint64_t>(index));
            crc = UpdateCrc16(crc, m_bytes.data() + index, static_cast<uint32_t>(span));
        } else {
            span = std::min<uint64_t>(left, s_erased.size());
            // Stop an erased run where the next flash byte would begin.
            for (uint64_t i = 1; i < span; ++i) {
                // The search starts at 1 because offset 0 is already known to be outside, so span
                // cannot become 0 and the outer loop keeps advancing. From 0x1CFFFFF0 it finds the
                // flash at i = 16.
                if (FlashIndex(address + static_cast<uint32_t>(i)) >= 0) {
                    span = i;
                    break;
                }
            }
            crc = UpdateCrc16(crc, s_erased.data(), static_cast<uint32_t>(span));
        }
        done += span;
    }
    return crc;
}

uint8_t CSimFlash::ByteAt(uint32_t deviceAddress) const {
    const int64_t index = FlashIndex(deviceAddress);
    return index < 0 ? 0xFF : m_bytes[static_cast<size_t>(index)];
}
