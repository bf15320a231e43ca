#pragma once

#include <cstdint>
#include <string>

// Writes an Intel HEX file of `dataBytes` pseudo-random bytes (fixed seed) starting at the
// application flash (0x9D000000), `recordBytes` data bytes a record (1 to 255), with a linear
// address record at each 64 KiB and an end-of-file record; LF line ends.
// Returns false when the file cannot be written (errno tells why).
bool WriteHexFile(const std::string& path, uint32_t dataBytes, uint32_t recordBytes);
