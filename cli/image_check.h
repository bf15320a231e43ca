#pragma once

#include <string>

#include "cli/console.h"
#include "hex/hex_source.h"

// Why `path` cannot be read as a file ("No such file or directory", "Is a directory", ...),
// or "" when it can.
std::string FileProblem(const std::string& path);

// Checks an opened source before anything is sent: its first line must be a record and the
// image must hold data. Returns "" when it can be programmed, else the reason. Leaves the source
// rewound; `summary` gets the image pass's result.
std::string CheckProgrammable(CHexSource& source, FlashImageSummary& summary);

// Warns about data the image leaves out (programmed but never verified) and notes boot flash
// data; nothing when the whole file is in the image.
void NoteImageGaps(const FlashImageSummary& summary, const std::string& path, CConsole& console);
