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

// The lines of a file as the file check reads them: each found once, checked as a record and
// decoded on the way, and handed to the batcher as a programming pass would read it (a record,
// or 0 for a blank line or the end). The first line that makes the file unusable ends the
// reading: it is the refusal, and nothing more is handed over.
class CCheckedRecords final : public IRecordReader {
  public:
    explicit CCheckedRecords(const HexSnapshot& snapshot) : m_lines(snapshot.text) {}

    uint16_t ReadRecord(uint8_t* destination, int32_t /*limit*/) override {
        HexLine line;
        if (m_refusal || !m_lines.Next(line)) {
            return 0;
        }
        if ((line.text.empty() || line.text[0] != ':') && IsBlankLine(line.text)) {
            // Harmless only when no record follows it: the programming pass ends at the first
            // line of a batch that is not a record, and would leave the rest unsent.
            if (m_gapLine == 0) {
                m_gapLine = line.number;
            }
            return 0;
        }
        // A line that passes is at most HEX_RECORD_LINE_MAX_CHARS long, within every read limit
        // of a programming pass, so it decodes straight into the batcher's record.
        const RecordCheck check = CheckRecordLine(line.text, destination);
        if (check.problem != LineProblem::None) {
            m_refusal =
                FileRefusal{line.number, DescribeRecordProblem(line.number, line.text, check)};
            return 0;
        }
        if (m_gapLine != 0) {
            m_refusal = FileRefusal{
                m_gapLine,
                DescribeRecordProblem(m_gapLine, "", RecordCheck{LineProblem::NotARecord})};
            return 0;
        }
        ++m_records;
        if (m_hasEof) {
            ++m_recordsAfterEof;
        }
        m_hasEof = m_hasEof || check.type == RECORD_END_OF_FILE;
        return static_cast<uint16_t>(check.count + RECORD_FRAME_BYTES);
    }
    bool LastLineTooLong() const override { return false; }  // refused before it is read

    // Checks the lines the batches did not take (those after a blank line that opened a batch).
    void CheckRest() {
        uint8_t record[HEX_RECORD_MAX_BYTES];
        while (!m_refusal && !m_lines.AtEnd()) {
            ReadRecord(record, PROGRAM_LINE_LIMIT);
        }
    }

    const std::optional<FileRefusal>& Refusal() const { return m_refusal; }
    uint32_t Records() const { return m_records; }
    bool HasEof() const { return m_hasEof; }
    uint32_t RecordsAfterEof() const { return m_recordsAfterEof; }

  private:
    CHexLineReader m_lines;
    std::optional<FileRefusal> m_refusal;
    uint32_t m_gapLine = 0;  // the first blank line, 0 while there is none
    uint32_t m_records = 0;
    bool m_hasEof = false;
    uint32_t m_recordsAfterEof = 0;
};

// Builds verdicts; a friend of CFirmwareFile so that only it makes usable files.
struct FileJudge {
    static FileVerdict Judge(std::shared_ptr<const HexSnapshot> snapshot);

  private:
    // Cuts the batches a programming pass sends from the checked lines and builds the image of
    // exactly their records.
    static void PlanBatches(CCheckedRecords& records, UpdatePlan& plan, CFlashImageBuilder& image);
};

void FileJudge::PlanBatches(CCheckedRecords& records, UpdatePlan& plan, CFlashImageBuilder& image) {
    CProgramBatcher batcher;
    uint8_t payload[REQUEST_PAYLOAD_SIZE];
    const uint64_t programReply = FrameBytesOf({CMD_PROGRAM});
    for (;;) {
        BuildFailure failure = BuildFailure::None;
        payload[0] = CMD_PROGRAM;
        const size_t n = batcher.ReadBatch(records, payload, failure);
        if (n == 0) {
            break;
        }
        ++plan.batches;
        plan.recordBytes += n - 1;
        // The frame without taking the CRC: its two bytes are escaped too rarely to count.
        plan.requestWireBytes += StuffedLength(payload, n) + CRC_BYTES;
        plan.replyWireBytes += programReply;
        // The records of a checked file agree with their count bytes, so the batch walks by them.
        for (size_t at = 1; at < n; at += RECORD_FRAME_BYTES + payload[at]) {
            image.Apply(payload + at, static_cast<uint32_t>(std::min<size_t>(
                                          RECORD_FRAME_BYTES + payload[at], n - at)));
        }
    }
    plan.records = records.Records();
}

FileVerdict FileJudge::Judge(std::shared_ptr<const HexSnapshot> snapshot) {
    FileVerdict verdict;
    verdict.path = snapshot->path;
    // One image per thread, kept: judging a file clears only what the file before wrote, so a
    // verdict costs what the file holds rather than a fresh 5 MiB.
    thread_local CFlashImage image;
    CFlashImageBuilder builder(image);
    UpdatePlan plan;
    // One pass over the lines: each is checked and decoded once, and the batches and the image
    // are made of what the check decoded.
    CCheckedRecords records(*snapshot);
    PlanBatches(records, plan, builder);
    records.CheckRest();
    if (records.Refusal() || records.Records() == 0) {
        verdict.refusal =
            records.Refusal() ? *records.Refusal() : FileRefusal{0, "the file holds no hex record"};
        // A file of another format is named as such, with the command that converts it.
        std::string foreign = DescribeForeignFormat(snapshot->text, snapshot->path);
        if (!foreign.empty()) {
            verdict.refusal = FileRefusal{0, std::move(foreign)};
        }
        return verdict;
    }
    const bool hasEof = records.HasEof();
    const uint32_t recordsAfterEof = records.RecordsAfterEof();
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
