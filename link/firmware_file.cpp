#include "link/firmware_file.h"

#include <algorithm>
#include <cstdio>

#include "hex/file_format.h"
#include "hex/hex_lines.h"
#include "hex/hex_source.h"
#include "link/crc16.h"
#include "link/frame_codec.h"
#include "link/program_batch.h"

namespace {

constexpr uint32_t WAKE_BAUD = 9600;
constexpr double BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit
constexpr uint64_t CRC_BYTES = 2;
// Longest frame of a version or verification reply: code, two data bytes, CRC, all escaped.
constexpr uint64_t LONGEST_DATA_REPLY = MaxFrameBytes(3);

std::string Printf(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    char text[240];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

// The stuffed frame of a payload of `n` bytes (CRC appended in `payload[n..n+1]`).
uint64_t FrameBytes(uint8_t* payload, size_t n) {
    const uint16_t crc = ComputeCrc16(payload, static_cast<uint32_t>(n));
    payload[n] = static_cast<uint8_t>(crc & 0xFF);
    payload[n + 1] = static_cast<uint8_t>(crc >> 8);
    return StuffedLength(payload, n + 2);
}

uint64_t FrameBytesOf(std::initializer_list<uint8_t> bytes) {
    uint8_t payload[16] = {};
    size_t n = 0;
    for (uint8_t byte : bytes) {
        payload[n++] = byte;
    }
    return FrameBytes(payload, n);
}

// The line of the `ordinal`-th record line (1 for the first).
uint32_t LineOfRecord(const HexSnapshot& snapshot, uint32_t ordinal) {
    CHexLineReader lines(snapshot.text);
    uint32_t records = 0;
    for (HexLine line; lines.Next(line);) {
        if (!line.text.empty() && line.text.front() == ':' && ++records == ordinal) {
            return line.number;
        }
    }
    return 0;
}

// A file whose records write one address twice with different data: the device's flash cannot
// be written twice without an erase, so what it would hold is the device's guess.
FileRefusal ContradictionRefusal(const std::shared_ptr<const HexSnapshot>& snapshot,
                                 const FlashImageSummary& found) {
    // Read again, watching the address, to name the record that wrote it first.
    CHexSource source;
    source.Attach(snapshot, 0);
    source.Rewind();
    CFlashImage image;
    CFlashImageBuilder builder(image);
    builder.Watch(found.conflictAddress);
    uint8_t record[PROGRAM_LINE_LIMIT / 2];
    while (const uint16_t count = source.ReadRecord(record, PROGRAM_LINE_LIMIT)) {
        builder.Apply(record, count);
    }
    const uint32_t earlier = LineOfRecord(*snapshot, builder.Finish().earlierRecord);
    const uint32_t later = LineOfRecord(*snapshot, found.conflictRecord);
    return FileRefusal{later, Printf("line %u writes 0x%08X with other data than line %u wrote "
                                     "there: flash cannot be written twice without an erase, so "
                                     "the file contradicts itself",
                                     later, found.conflictAddress, earlier)};
}

}  // namespace

// Builds verdicts; a friend of CFirmwareFile so that only it makes usable files.
struct FileJudge {
    static FileVerdict Judge(std::shared_ptr<const HexSnapshot> snapshot);

  private:
    static std::optional<FileRefusal> CheckLines(const HexSnapshot& snapshot, bool& hasEof,
                                                 uint32_t& recordsAfterEof);
    // Cuts the batches a programming pass sends and builds the image of exactly their records.
    static void PlanBatches(const std::shared_ptr<const HexSnapshot>& snapshot, UpdatePlan& plan,
                            CFlashImageBuilder& image);
};

std::optional<FileRefusal> FileJudge::CheckLines(const HexSnapshot& snapshot, bool& hasEof,
                                                 uint32_t& recordsAfterEof) {
    hasEof = false;
    recordsAfterEof = 0;
    bool anyRecord = false;
    // A non-record line is harmless only when no record follows it: the programming pass ends
    // at the first line of a batch that is not a record, and would leave the rest unsent.
    std::optional<FileRefusal> pendingGap;
    CHexLineReader lines(snapshot.text);
    for (HexLine line; lines.Next(line);) {
        if (IsBlankLine(line.text)) {
            if (!pendingGap) {
                pendingGap = FileRefusal{line.number, ""};
            }
            continue;
        }
        const RecordCheck check = CheckRecordLine(line.text);
        if (check.problem != LineProblem::None) {
            return FileRefusal{line.number, DescribeRecordProblem(line.number, line.text, check)};
        }
        if (pendingGap) {
            pendingGap->reason =
                DescribeRecordProblem(pendingGap->line, "", RecordCheck{LineProblem::NotARecord});
            return pendingGap;
        }
        anyRecord = true;
        if (hasEof) {
            ++recordsAfterEof;
        }
        hasEof = hasEof || check.type == RECORD_END_OF_FILE;
    }
    if (!anyRecord) {
        return FileRefusal{0, "the file holds no hex record"};
    }
    return std::nullopt;
}

void FileJudge::PlanBatches(const std::shared_ptr<const HexSnapshot>& snapshot, UpdatePlan& plan,
                            CFlashImageBuilder& image) {
    CHexSource source;
    source.Attach(snapshot, 0);
    CProgramBatcher batcher;
    uint8_t payload[REQUEST_PAYLOAD_SIZE];
    const uint64_t programReply = FrameBytesOf({CMD_PROGRAM});
    for (;;) {
        BuildFailure failure = BuildFailure::None;
        payload[0] = CMD_PROGRAM;
        const size_t n = batcher.ReadBatch(source, payload, failure);
        if (n == 0) {
            break;
        }
        ++plan.batches;
        plan.recordBytes += n - 1;
        // The frame without taking the CRC: its two bytes are escaped too rarely to count.
        plan.requestWireBytes += StuffedLength(payload, n) + CRC_BYTES;
        plan.replyWireBytes += programReply;
        // The records of a judged file agree with their count bytes, so the batch walks by them.
        for (size_t at = 1; at < n; at += RECORD_FRAME_BYTES + payload[at]) {
            image.Apply(payload + at, static_cast<uint32_t>(std::min<size_t>(
                                          RECORD_FRAME_BYTES + payload[at], n - at)));
        }
    }
    plan.records = static_cast<uint32_t>(source.LinesRead());
}

FileVerdict FileJudge::Judge(std::shared_ptr<const HexSnapshot> snapshot) {
    FileVerdict verdict;
    verdict.path = snapshot->path;
    bool hasEof = false;
    uint32_t recordsAfterEof = 0;
    verdict.refusal = CheckLines(*snapshot, hasEof, recordsAfterEof);
    if (verdict.refusal) {
        // A file of another format is named as such, with the command that converts it.
        std::string foreign = DescribeForeignFormat(snapshot->text, snapshot->path);
        if (!foreign.empty()) {
            verdict.refusal = FileRefusal{0, std::move(foreign)};
        }
        return verdict;
    }

    // One image per thread, kept: judging a file clears only what the file before wrote, so a
    // verdict costs what the file holds rather than a fresh 5 MiB.
    thread_local CFlashImage image;
    CFlashImageBuilder builder(image);
    UpdatePlan plan;
    PlanBatches(snapshot, plan, builder);
    const FlashImageSummary summary = builder.Finish();
    if (summary.conflictRecord != 0) {
        verdict.refusal = ContradictionRefusal(snapshot, summary);
        return verdict;
    }
    if (!summary.hasData) {
        verdict.refusal = FileRefusal{
            0, Printf("no data for the program flash (0x%08X to 0x%08X): nothing to program",
                      HEX_IMAGE_BASE, HEX_IMAGE_BASE + HEX_IMAGE_SIZE - 1)};
        return verdict;
    }

    auto file = std::shared_ptr<CFirmwareFile>(new CFirmwareFile());
    file->m_snapshot = snapshot;
    plan.start = summary.start;
    plan.length = summary.length;
    plan.crc =
        ComputeCrc16(image.Range(summary.start - HEX_IMAGE_BASE, summary.length), summary.length);
    plan.dataBytes = summary.dataBytes;
    plan.unverifiedBytes = summary.outsideBytes + summary.bootBytes;
    // The requests around the batches: version, erase, verification and run, and their
    // replies (the run is not answered).
    plan.requestWireBytes += FrameBytesOf({CMD_VERSION}) + FrameBytesOf({CMD_ERASE}) +
                             MaxFrameBytes(11) + FrameBytesOf({CMD_RUN});
    plan.replyWireBytes += 2 * LONGEST_DATA_REPLY + FrameBytesOf({CMD_ERASE});
    file->m_plan = plan;

    std::vector<std::string>& warnings = file->m_warnings;
    if (summary.outsideBytes > 0) {
        warnings.push_back(Printf("%u data bytes lie outside the program flash (0x%08X to "
                                  "0x%08X)",
                                  summary.outsideBytes, HEX_IMAGE_BASE,
                                  HEX_IMAGE_BASE + HEX_IMAGE_SIZE - 1) +
                           Printf(", the first at 0x%08X: they are sent but never verified",
                                  summary.firstOutsideAddress));
    }
    if (summary.bootBytes > 0) {
        warnings.push_back(
            Printf("%u data bytes are for the boot flash (0x%08X and above): the "
                   "bootloader decides what to do with them and they are not "
                   "verified",
                   summary.bootBytes, HEX_IMAGE_CEILING));
    }
    if (!hasEof) {
        warnings.push_back("the file has no end-of-file record: it may have been cut short");
    } else if (recordsAfterEof > 0) {
        warnings.push_back(
            Printf("%u records follow the end-of-file record: they are sent and "
                   "verified like the others",
                   recordsAfterEof));
    }
    verdict.file = std::move(file);
    return verdict;
}

double UpdatePlan::SerialWireSeconds(uint32_t baudRate) const {
    if (baudRate == 0) {
        return 0;
    }
    const double wake = sizeof(WAKE_STRING) * BITS_PER_BYTE / WAKE_BAUD;
    return wake + static_cast<double>(requestWireBytes + replyWireBytes) * BITS_PER_BYTE / baudRate;
}

std::string FileVerdict::Message() const {
    return refusal ? path + ": " + refusal->reason : std::string();
}

FileVerdict JudgeHexSnapshot(std::shared_ptr<const HexSnapshot> snapshot) {
    return FileJudge::Judge(std::move(snapshot));
}

FileVerdict JudgeHexFile(const std::string& path, const SnapshotLimits& limits) {
    SnapshotRead read = ReadHexSnapshot(path, limits);
    if (!read.snapshot) {
        FileVerdict verdict;
        verdict.path = path;
        verdict.refusal = FileRefusal{0, read.error};
        return verdict;
    }
    return FileJudge::Judge(std::move(read.snapshot));
}
