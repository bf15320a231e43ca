#pragma once

#include <string>
#include <string_view>

// Firmware files that are not Intel HEX, recognised by their first bytes so that a refusal can
// say what the file is and give the command that converts it: an ELF file (the linker's
// output), Motorola S-records, Intel HEX behind a UTF-8 byte order mark or saved as UTF-16, and
// binary images.

// The refusal for the file at `path` whose bytes begin with `head`: "an ELF file, not Intel
// HEX: convert it with objcopy -O ihex app.elf app.hex". "" when the bytes may be Intel HEX
// (they begin with ':', or look like text of no other format).
std::string DescribeForeignFormat(std::string_view head, const std::string& path);

// How much of a file's beginning DescribeForeignFormat looks at.
constexpr size_t FOREIGN_FORMAT_HEAD_BYTES = 512;
