#pragma once

#include <cstdint>

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
// Check value: the ASCII digits "123456789" give 0x31C3. A count of 0 gives 0.
// Stateless; any thread.
uint16_t ComputeCrc16(const uint8_t* bytes, uint32_t count);

// Continues a CRC over further bytes: ComputeCrc16(a+b) == UpdateCrc16(ComputeCrc16(a), b).
uint16_t UpdateCrc16(uint16_t crc, const uint8_t* bytes, uint32_t count);
