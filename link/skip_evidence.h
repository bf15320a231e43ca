#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/firmware_file.h"

// A range of device addresses, and the CRC-16 a flash holding the file has over it.
struct CrcRange {
    uint32_t start = 0;
    uint32_t length = 0;
    uint16_t crc = 0;
};

// What a device must vouch for before an update may be skipped: a full update erases the whole
// program flash and writes the file, so the device is left as it is only when its CRC over that
// whole region matches the file's image there (0xFF wherever the file writes nothing). One
// CRC-16 matches by chance once in 65536, so the region's eighths are asked too: a difference
// escapes only when every eighth it touches matches by chance.
struct SkipEvidence {
    std::vector<CrcRange> ranges;  // the region first, then its eighths; empty: cannot skip
    std::string whyNot;            // when empty: what the device cannot compare
};

// Builds the image of `file` again (the face's thread, only for a comparison). Pure.
SkipEvidence SkipEvidenceOf(const CFirmwareFile& file);

// The eighths of the region each answer for one CRC.
constexpr uint32_t SKIP_EVIDENCE_PARTS = 8;
