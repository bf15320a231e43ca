// For any file: either the verdict refuses it, or what the programming pass sends and what the
// verification covers agree. The judge of that is written here, apart from the tool's reader
// (hex/) and its CRC (link/): the frames a session writes are unstuffed and their records
// walked by the code below, those records must be the file's record lines, all of them, in
// order, each once, and the image they make (built here, CRC-16/XMODEM bit by bit) must have
// exactly the range and the CRC that the verification request carries. A file programmed only
// in part, or verified over less than was sent, fails one of these.
//
// The verdict itself is judged the same way: a file this reader finds whole and well-formed,
// with data for the program flash, must not be refused, and a file it finds faulty must be.
//
// Input: byte 0 steers, the rest makes the file.
//   bit 0     0: the rest is the file's text; 1: the rest is a list of records, written as text
//             here (see CRenderer)
//   bit 1     text: every line that looks like a record gets its checksum put right
//   bit 2     text: and its count byte
//   bits 3-5  the acknowledgement of every (n + 2)-th batch is lost (n = 0 to 6; 7: none): the
//             batch goes out again after its time-out, and must go out unchanged
//   bit 6     lower-case digits (records mode)
//   bit 7     CR LF line ends (records mode)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/firmware_file.h"
#include "link/loader_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frames.h"
#include "tests/support/session_probe.h"

namespace {

using ByteList = std::vector<uint8_t>;

constexpr uint32_t IMAGE_BASE = 0x9D000000;
constexpr uint32_t IMAGE_BYTES = 0x500000;
constexpr uint32_t BOOT_FLASH = 0x9FC00000;
constexpr size_t LONGEST_LINE = 994;  // characters, the colon included
constexpr size_t LONGEST_PAYLOAD = 497;
// Rounds of a programming run: far more than any input's batches, each sent at most three times.
constexpr int ROUND_LIMIT = 200000;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// CRC-16/XMODEM, one bit at a time: polynomial 0x1021, initial 0, no reflection, no final XOR.
// The polynomial goes in by a mask rather than a branch, so that the fuzzer does not trace a
// comparison for every bit of a 5 MiB range.
uint16_t BitwiseCrc(uint16_t crc, uint8_t byte) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<uint16_t>((crc << 1) ^ ((crc >> 15) * 0x1021));
    }
    return crc;
}

uint16_t BitwiseCrc(const ByteList& bytes, size_t count) {
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc = BitwiseCrc(crc, bytes[i]);
    }
    return crc;
}

int Nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string HexText(const ByteList& bytes, bool lowerCase) {
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

uint8_t Checksum(const ByteList& bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// ---- Making the file ----

// Reads the input as a list of records and writes them as text: a header byte picks what comes
// (data records, mostly, and address records aimed at the program flash; now and then
// end-of-file and start records, blank lines, lines that are no record, a wrong checksum or a
// count that disagrees), the following bytes give its values.
class CRenderer {
  public:
    CRenderer(const uint8_t* data, size_t size, bool lowerCase, bool crlf)
        : m_data(data), m_size(size), m_lowerCase(lowerCase), m_lineEnd(crlf ? "\r\n" : "\n") {}

    std::string Render() {
        while (m_position < m_size) {
            const uint8_t header = Next();
            switch (header & 7) {
                case 0:
                case 1:
                case 2:
                case 3:
                    Data(header);
                    break;
                case 4:
                    Linear();
                    break;
                case 5:
                    Record(2, {Next(), Next()});
                    break;
                case 6:
                    Record(1, {});
                    break;
                default:
                    Odd(header);
                    break;
            }
        }
        return m_text;
    }

  private:
    uint8_t Next() { return m_position < m_size ? m_data[m_position++] : 0; }

    void Data(uint8_t header) {
        // Small records mostly; now and then one of up to 255 bytes. Mostly within 4 KiB of
        // each other, so that ranges (and the CRC taken bit by bit over them) stay short.
        const size_t count = (header & 0x80) != 0 ? Next() : (header >> 3) & 0x0F;
        uint8_t high = Next();
        if ((high & 0xC0) != 0xC0) {
            high &= 0x0F;
        }
        const uint8_t low = Next();
        ByteList data(count);
        for (size_t i = 0; i < count; ++i) {
            data[i] = static_cast<uint8_t>(Next() + i);
        }
        Record(0, data, static_cast<uint16_t>(high << 8 | low));
    }

    // Mostly the program flash's first page, now and then one of the next three, anywhere in
    // it, or any value at all (boot flash, outside the image).
    void Linear() {
        const uint8_t a = Next();
        const uint8_t b = Next();
        uint16_t value = 0x1D00;
        if ((a & 0xF0) == 0xD0) {
            value = static_cast<uint16_t>(0x1D00 + (a & 3));
        } else if ((a & 0xF0) == 0xF0) {
            value = static_cast<uint16_t>(0x1D00 + b % 0x50);
        } else if ((a & 0xF0) == 0xE0) {
            value = static_cast<uint16_t>(b << 8 | (a & 0x0F) << 4);
        }
        Record(4, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
    }

    void Odd(uint8_t header) {
        switch ((header >> 3) & 7) {
            case 0:
                m_text += m_lineEnd;  // blank
                break;
            case 1:
                m_text += " \t" + m_lineEnd;
                break;
            case 2:
                m_text += "# not a record" + m_lineEnd;
                break;
            case 3:
                Record((header & 0x40) != 0 ? 3 : 5, {Next(), Next(), Next(), Next()});
                break;
            case 4:
                m_badChecksum = true;  // the next record's
                break;
            case 5:
                m_badCount = true;
                break;
            case 6:
                LongRecord((header & 0x40) != 0);
                break;
            default:
                OneByteRecord();  // a type the tool must refuse, or an address record cut short
                break;
        }
    }

    // The longest record (255 data bytes), or a line longer than any request can carry.
    void LongRecord(bool tooLong) {
        const uint8_t fill = Next();
        const uint8_t page = Next() & 0x0F;
        Record(0, ByteList(255, fill), static_cast<uint16_t>(page << 8));
        if (tooLong) {
            m_text.insert(m_text.size() - m_lineEnd.size(), std::string(LONGEST_LINE, '0'));
        }
    }

    void OneByteRecord() {
        const uint8_t type = Next() % 8;
        Record(type, {Next()});
    }

    void Record(uint8_t type, const ByteList& data, uint16_t offset = 0) {
        ByteList bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                          static_cast<uint8_t>(offset), type};
        bytes.insert(bytes.end(), data.begin(), data.end());
        if (m_badCount) {
            bytes[0] = static_cast<uint8_t>(bytes[0] + 1);
            m_badCount = false;
        }
        uint8_t checksum = Checksum(bytes, bytes.size());
        if (m_badChecksum) {
            checksum = static_cast<uint8_t>(checksum ^ 0x5A);
            m_badChecksum = false;
        }
        bytes.push_back(checksum);
        m_text += ":" + HexText(bytes, m_lowerCase) + m_lineEnd;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
    bool m_lowerCase;
    std::string m_lineEnd;
    bool m_badChecksum = false;
    bool m_badCount = false;
    std::string m_text;
};

// Puts right, in every line that is a colon and an even number of hex digits, the checksum
// (and with `count` the count byte), so that mutated text stays readable more often.
std::string MendRecords(const std::string& text, bool count) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) {
            line.pop_back();
        }
        bool hex = line.size() >= 11 && line[0] == ':' && line.size() % 2 == 1;
        for (size_t i = 1; hex && i < line.size(); ++i) {
            hex = Nibble(line[i]) >= 0;
        }
        if (hex) {
            ByteList bytes;
            for (size_t i = 1; i < line.size(); i += 2) {
                bytes.push_back(static_cast<uint8_t>(Nibble(line[i]) * 16 + Nibble(line[i + 1])));
            }
            if (count) {
                bytes[0] = static_cast<uint8_t>(bytes.size() - 5);
            }
            bytes.back() = Checksum(bytes, bytes.size() - 1);
            line = ":" + HexText(bytes, false);
        }
        out += line + (cr ? "\r" : "") + (end < text.size() ? "\n" : "");
        at = end + 1;
    }
    return out;
}

// ---- Reading the file, apart from the tool ----

// The file as this reader sees it: every line that begins with a colon, decoded (empty when it
// holds anything but pairs of hex digits), and whether the file is well-formed: every line but
// blank ones at the end a whole record that a programming request can carry, with a count that
// agrees, a checksum that adds up and a known type with its data size, and at least one record.
struct FileRecords {
    std::vector<ByteList> records;
    bool wellFormed = true;
};

ByteList DecodeRecordLine(const std::string& line) {
    ByteList bytes;
    if (line.size() % 2 == 0) {
        return bytes;
    }
    for (size_t i = 1; i < line.size(); i += 2) {
        const int high = Nibble(line[i]);
        const int low = Nibble(line[i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

bool WellFormedRecord(const std::string& line, const ByteList& bytes) {
    if (line.size() > LONGEST_LINE || bytes.size() < 5) {
        return false;
    }
    const uint8_t type = bytes[3];
    const size_t dataBytes = bytes.size() - 5;
    const bool sizeFits = type == 0                ? true
                          : type == 1              ? dataBytes == 0
                          : type == 2 || type == 4 ? dataBytes == 2
                          : type == 3 || type == 5 ? dataBytes == 4
                                                   : false;
    return sizeFits && bytes[0] == dataBytes && Checksum(bytes, bytes.size() - 1) == bytes.back();
}

FileRecords ReadFile(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        std::string line = text.substr(at, (end == std::string::npos ? text.size() : end) - at);
        if (end != std::string::npos && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string::npos) {
        lines.pop_back();
    }
    FileRecords file;
    file.wellFormed = !lines.empty();
    for (const std::string& line : lines) {
        if (line.empty() || line[0] != ':') {
            file.wellFormed = false;
            continue;
        }
        file.records.push_back(DecodeRecordLine(line));
        file.wellFormed = file.wellFormed && WellFormedRecord(line, file.records.back());
    }
    return file;
}

// The image the device is asked about: the program flash as the records fill it.
struct Image {
    std::map<uint32_t, uint8_t> bytes;  // image index to byte; everything else 0xFF
    uint64_t lowest = UINT64_MAX;       // device addresses of the data taken
    uint64_t highestEnd = 0;
    uint32_t dataBytes = 0;     // data bytes taken, counted per record
    uint32_t leftOutBytes = 0;  // sent, but outside the program flash or for the boot flash

    bool HasData() const { return highestEnd > 0; }
    uint32_t Start() const { return static_cast<uint32_t>(lowest & ~uint64_t{3}); }
    uint32_t Length() const {
        return static_cast<uint32_t>(((highestEnd + 3) & ~uint64_t{3}) - Start());
    }
    uint16_t Crc() const {
        const uint32_t first = Start() - IMAGE_BASE;
        ByteList range(Length(), 0xFF);
        for (const auto& [index, byte] : bytes) {
            range[index - first] = byte;
        }
        return BitwiseCrc(range, range.size());
    }
};

// Device addresses have bit 31 set; data records below the boot flash fill the program flash
// where they fall inside it; a segment or linear address record sets the base, any other
// record clears it.
Image ImageOf(const std::vector<ByteList>& records) {
    Image image;
    uint32_t base = 0;
    for (const ByteList& record : records) {
        const uint32_t offset = record[1] << 8 | record[2];
        const uint8_t count = record[0];
        switch (record[3]) {
            case 0: {
                const uint32_t address = (base + offset) | 0x80000000;
                if (address >= BOOT_FLASH) {
                    image.leftOutBytes += count;
                    break;
                }
                for (uint32_t i = 0; i < count; ++i) {
                    const uint64_t at = uint64_t{address} + i;
                    if (at < IMAGE_BASE || at >= uint64_t{IMAGE_BASE} + IMAGE_BYTES) {
                        ++image.leftOutBytes;
                        continue;
                    }
                    image.bytes[static_cast<uint32_t>(at - IMAGE_BASE)] = record[4 + i];
                    image.lowest = std::min(image.lowest, at);
                    image.highestEnd = std::max(image.highestEnd, at + 1);
                    ++image.dataBytes;
                }
                break;
            }
            case 2:
                base = (record[4] << 8 | record[5]) << 4;
                break;
            case 4:
                base = static_cast<uint32_t>(record[4] << 8 | record[5]) << 16;
                break;
            default:
                base = 0;
                break;
        }
    }
    return image;
}

// ---- What the session sends ----

// A frame off the wire: SOH, content with DLE escapes, EOT; the content's last two bytes are
// the CRC of the rest, low byte first. Returns the payload.
ByteList Unframe(const ByteList& frame) {
    Check(frame.size() >= 5 && frame.front() == 0x01 && frame.back() == 0x04);
    ByteList content;
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
        uint8_t byte = frame[i];
        Check(byte != 0x01 && byte != 0x04);
        if (byte == 0x10) {
            byte = frame[++i];
            Check(i + 1 < frame.size() && (byte == 0x01 || byte == 0x04 || byte == 0x10));
        }
        content.push_back(byte);
    }
    Check(content.size() >= 3);
    const size_t n = content.size() - 2;
    const uint16_t crc = BitwiseCrc(content, n);
    Check(content[n] == (crc & 0xFF) && content[n + 1] == (crc >> 8));
    content.resize(n);
    return content;
}

// Walks the records of a programming payload: each is its count byte, address, type, data and
// checksum, back to back, and must add up to 0. A payload whose frame always fits the device's
// 1000-byte buffer holds at most 497 bytes.
void TakeRecords(const ByteList& payload, std::vector<ByteList>& records) {
    Check(payload.size() >= 2 && payload.size() <= LONGEST_PAYLOAD && payload[0] == CMD_PROGRAM);
    size_t at = 1;
    while (at < payload.size()) {
        const size_t length = 5u + payload[at];
        Check(at + length <= payload.size());
        const ByteList record(payload.begin() + at, payload.begin() + at + length);
        Check(Checksum(record, length - 1) == record.back());
        records.push_back(record);
        at += length;
    }
}

class CRecorder final : public ILoaderNotify {
  public:
    void Post(LoaderNotice notice) override {
        // Only the end of the run is reported.
        Check(notice.kind == NoticeKind::Response && notice.code == CMD_PROGRAM);
        ++m_programmed;
    }
    int m_programmed = 0;
};

struct Sent {
    std::vector<ByteList> records;
    uint32_t batches = 0;
    uint64_t recordBytes = 0;
    ByteList verify;  // the verification request's payload
};

// A session on no channel, stepped by hand: programs the file with every acknowledgement given
// (but every `lossEvery`-th one lost), then builds the verification request.
Sent SendUpdate(const std::shared_ptr<const CFirmwareFile>& file, int lossEvery) {
    CFakeClock clock(1000);
    CLoaderSession session(&clock);
    CLoaderSessionProbe probe(session);
    CRecorder recorder;
    session.OpenChannel(NoChannel(), 0);
    probe.SetNotify(&recorder);
    std::vector<ByteList> written;
    session.SetFrameTrace([&](bool outgoing, const uint8_t* bytes, size_t count) {
        Check(outgoing);
        written.emplace_back(bytes, bytes + count);
    });
    session.SetHexFile(file);

    Sent sent;
    Check(session.BuildRequest(CMD_PROGRAM, PROGRAM_TRIES, PROGRAM_TIMEOUT_MS));
    const ByteList acknowledgement = ReplyFrame({CMD_PROGRAM});
    uint32_t acknowledged = 0;
    for (int round = 0; recorder.m_programmed == 0; ++round) {
        Check(round < ROUND_LIMIT);
        const size_t before = written.size();
        probe.TransmitStep();
        if (written.size() == before) {
            continue;
        }
        Check(written.size() == before + 1);
        const ByteList& frame = written.back();
        const bool resent = probe.TriesLeft() + 1 < PROGRAM_TRIES;
        if (resent) {
            // The same batch again after a lost reply: byte for byte the one sent before.
            Check(written[before - 1] == frame);
        } else {
            const ByteList payload = Unframe(frame);
            TakeRecords(payload, sent.records);
            ++sent.batches;
            sent.recordBytes += payload.size() - 1;
        }
        if (lossEvery > 0 && !resent && sent.batches % lossEvery == 0) {
            clock.Advance(PROGRAM_TIMEOUT_MS + 1);  // no reply: sent again at the next step
            continue;
        }
        ++acknowledged;
        probe.Feed(acknowledgement.data(), static_cast<uint16_t>(acknowledgement.size()));
        probe.ReceiveStep();
    }
    Check(recorder.m_programmed == 1 && acknowledged >= sent.batches);

    Check(session.BuildRequest(CMD_VERIFY, VERIFY_TRIES, VERIFY_TIMEOUT_MS));
    const size_t before = written.size();
    probe.TransmitStep();
    Check(written.size() == before + 1);
    sent.verify = Unframe(written.back());
    Check(session.ComputeImageCrc() == file->Plan().crc);
    return sent;
}

uint32_t Little32(const ByteList& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t steer = data[0];
    std::string text;
    if ((steer & 1) != 0) {
        text = CRenderer(data + 1, size - 1, (steer & 0x40) != 0, (steer & 0x80) != 0).Render();
    } else {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
        if ((steer & 2) != 0) {
            text = MendRecords(text, (steer & 4) != 0);
        }
    }
    auto snapshot = std::make_shared<HexSnapshot>();
    snapshot->path = "fuzz.hex";
    snapshot->text = text;
    const FileVerdict verdict = JudgeHexSnapshot(snapshot);

    const FileRecords file = ReadFile(text);
    Check(verdict.Usable() == (file.wellFormed && ImageOf(file.records).HasData()));
    if (!verdict.Usable()) {
        Check(verdict.refusal && !verdict.refusal->reason.empty() && !verdict.Message().empty());
        return 0;
    }

    const int lossSelector = (steer >> 3) & 7;
    const Sent sent = SendUpdate(verdict.file, lossSelector == 7 ? 0 : lossSelector + 2);
    // Every record of the file went out, in order, each once, as the file spells it.
    Check(sent.records == file.records);
    // The verification covers exactly the image those records make.
    const Image image = ImageOf(sent.records);
    const uint16_t crc = image.Crc();
    Check(sent.verify.size() == 11 && sent.verify[0] == CMD_VERIFY);
    Check(Little32(sent.verify, 1) == image.Start());
    Check(Little32(sent.verify, 5) == image.Length());
    Check((sent.verify[9] | sent.verify[10] << 8) == crc);
    // And the plan both faces show says the same.
    const UpdatePlan& plan = verdict.file->Plan();
    Check(plan.start == image.Start() && plan.length == image.Length() && plan.crc == crc);
    Check(plan.records == sent.records.size() && plan.batches == sent.batches &&
          plan.recordBytes == sent.recordBytes);
    Check(plan.dataBytes == image.dataBytes && plan.unverifiedBytes == image.leftOutBytes);
    Check(plan.requestWireBytes > plan.recordBytes);
    return 0;
}
