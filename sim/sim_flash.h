#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Tallies of what the programming requests carried, kept by CSimFlash.
struct SimProgramTally {
    uint64_t records = 0;             // whole records taken from programming requests
    uint64_t dataRecords = 0;         // of them, type 0
    uint64_t badChecksumRecords = 0;  // records whose checksum did not add up (not applied)
    uint64_t truncatedRecords = 0;    // records that ran past the end of their request
    uint64_t bytesOutsideFlash = 0;   // data bytes for addresses outside program flash (ignored)
};

// The device's program flash: 5 MiB at physical 0x1D000000..0x1D4FFFFF, erased state 0xFF,
// and the address state of the record stream. Device addresses map to physical ones by clearing
// the top three bits, so 0x9D000000 and 0x1D000000 are the same byte. Not thread-safe: the owner
// (CSimDevice) serialises access.
class CSimFlash {
  public:
    static constexpr uint32_t PHYSICAL_BASE = 0x1D000000;
    static constexpr uint32_t SIZE_BYTES = 0x500000;
    static constexpr uint32_t PHYSICAL_MASK = 0x1FFFFFFF;

    CSimFlash();

    // Every byte back to 0xFF; the upper address from earlier address records is forgotten.
    // The flash counts as partly programmed from here until an end-of-file record is applied.
    void Erase();
    // Forgets the upper address only (a fresh start of the bootloader).
    void ResetAddress() { m_base = 0; }
    // Whether records with a wrong checksum are refused (true, the default) or written anyway.
    void SetCheckChecksums(bool check) { m_bCheckChecksums = check; }

    // Applies the Intel HEX records held back to back in `records` (each 5 + count bytes:
    // count, offset high, offset low, type, data, checksum). A record that runs past the end is
    // ignored. The upper address persists from one call to the next.
    void ProgramRecords(const uint8_t* records, size_t bytes, SimProgramTally& tally);

    // CRC-16 of the bytes at device addresses start..start+length-1 (wrapping at 4 GiB);
    // addresses outside program flash read as 0xFF.
    uint16_t RangeCrc(uint32_t start, uint32_t length) const;

    // The byte at a device address (0xFF outside program flash).
    uint8_t ByteAt(uint32_t deviceAddress) const;
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    // True between an erase and the end-of-file record of the programming run that follows:
    // an application started now would run half a firmware.
    bool IsPartlyProgrammed() const { return m_bPartlyProgrammed; }

  private:
    void WriteData(uint32_t address, const uint8_t* data, size_t count, SimProgramTally& tally);

    std::vector<uint8_t> m_bytes;
    uint32_t m_base = 0;  // upper address from the last extended address record
    bool m_bCheckChecksums = true;
    bool m_bPartlyProgrammed = false;  // the flash starts out holding a whole application
};
