#pragma once

#include <array>
#include <cstdint>

// Value of every character as a hexadecimal digit, -1 for the others: one look-up per character
// on the paths that check and decode every record of a file.
constexpr std::array<int8_t, 256> MakeHexDigitTable() {
    std::array<int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<size_t>(c)] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                                        : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                        : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                                                               : int8_t{-1};
    }
    return table;
}
inline constexpr std::array<int8_t, 256> HEX_DIGIT_VALUES = MakeHexDigitTable();

// The digit's value, -1 when the character is not a hexadecimal digit.
inline int HexDigitValue(char c) {
    return HEX_DIGIT_VALUES[static_cast<unsigned char>(c)];
}
