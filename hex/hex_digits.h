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

// Value of every two characters as a byte (the first the high digit, indexed first << 8 |
// second), -1 when either is not a hexadecimal digit: one look-up per byte where every record's
// digits are checked and decoded. 128 KiB, of which the pairs of digits touch a few pages.
constexpr std::array<int16_t, 65536> MakeHexPairTable() {
    std::array<int16_t, 65536> table{};
    for (size_t pair = 0; pair < table.size(); ++pair) {
        const int high = HEX_DIGIT_VALUES[pair >> 8];
        const int low = HEX_DIGIT_VALUES[pair & 0xFF];
        table[pair] = (high | low) < 0 ? int16_t{-1} : static_cast<int16_t>(high * 16 + low);
    }
    return table;
}
inline constexpr std::array<int16_t, 65536> HEX_PAIR_VALUES = MakeHexPairTable();

// The byte two hexadecimal digits spell, -1 when either is not one.
inline int HexPairValue(const char* pair) {
    return HEX_PAIR_VALUES[static_cast<size_t>(static_cast<unsigned char>(pair[0])) << 8 |
                           static_cast<unsigned char>(pair[1])];
}
