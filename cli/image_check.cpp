/*
 * Judges a hex file before it is sent: whether its path can be opened, whether it holds something
 * to program, and which of its data will go unverified. CheckProgrammable fills the summary that
 * NoteImageGaps reads, so it has to run first.
 */
#include "cli/image_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/commands.h"

std::string FileProblem(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return std::strerror(errno);
    }
    // Needs its own test, because on Linux fopen in read mode succeeds on a directory and only a
    // later read fails.
    if (S_ISDIR(info.st_mode)) {
        return std::strerror(EISDIR);
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::strerror(errno);
    }
    std::fclose(file);
    return "";
}

std::string CheckProgrammable(CHexSource& source, FlashImageSummary& summary) {
    if (!source.Rewind()) {
        return "cannot be read";
    }
    // Two hex digits make one byte, so a line within the limit decodes to at most half as many
    // bytes.
    uint8_t record[PROGRAM_LINE_LIMIT / 2];
    const bool firstIsRecord = source.ReadRecord(record, PROGRAM_LINE_LIMIT) != 0;
    summary = source.BuildFlashImage();
    // Comes before both refusals below, so that the source is back at its top whichever way the
    // check ends.
    source.Rewind();
    if (!firstIsRecord) {
        // The device is sent the file line by line from the top; a first line that is no record
        // would end the run before anything was programmed.
        return "its first line is not a hex record: nothing to program";
    }
    if (!summary.hasData) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "no data for the program flash (0x%08X to 0x%08X): nothing to program",
                      HEX_IMAGE_BASE, HEX_IMAGE_BASE + HEX_IMAGE_SIZE - 1);
        return text;
    }
    return "";
}

void NoteImageGaps(const FlashImageSummary& summary, const std::string& path, CConsole& console) {
    char text[256];
    // The three counts are tested independently, so one file can give up to three messages. The
    // first two go out as errors, boot flash data as a note.
    if (summary.outsideBytes > 0) {
        std::snprintf(text, sizeof(text),
                      "warning: %s: %u data bytes lie outside the program flash image "
                      "(0x%08X to 0x%08X), the first at 0x%08X; they are sent but never verified",
                      path.c_str(), summary.outsideBytes, HEX_IMAGE_BASE,
                      HEX_IMAGE_BASE + HEX_IMAGE_SIZE - 1, summary.firstOutsideAddress);
        console.Error(text);
    }
    if (summary.truncatedRecords > 0) {
        std::snprintf(text, sizeof(text),
                      "warning: %s: %u data records are shorter than their count byte says",
                      path.c_str(), summary.truncatedRecords);
        console.Error(text);
    }
    if (summary.bootBytes > 0) {
        std::snprintf(text, sizeof(text),
                      "note: %s: %u data bytes are for the boot flash (0x%08X and above); the "
                      "bootloader decides what to do with them and they are not verified",
                      path.c_str(), summary.bootBytes, HEX_IMAGE_CEILING);
        console.Note(text);
    }
}
