// Malformed firmware files through the command line (`velkor image` and `velkor flash` against
// velkor-sim), and files that change on disk under the operation controller. Every damaged file
// is refused before anything reaches the device, with the line named; every usable one is
// programmed whole, judged by a reader of the tests' own against the simulator's flash dump.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_device.h"
#include "sim/sim_udp_transport.h"
#include "tests/controller/update_run.h"
#include "tests/support/child_process.h"
#include "tests/support/hex_builder.h"
#include "tests/support/reference_image.h"
#include "tests/support/temp_file.h"

namespace {

// Feeds a table of damaged and unusual firmware files to the command line program, run as a child
// process with its output captured in files. Each case runs twice, once to report the image range
// and once to flash a simulator child over UDP, and both runs must give the exit code and the
// stderr text that the table states. For accepted files the simulator's flash dump is then
// compared byte for byte with the expected image. The last test works in process instead and
// changes the file on disk after it was loaded.
constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 2;      // the file cannot be programmed whole
constexpr int RUN_LIMIT_MS = 90000;  // a flash of a tiny file takes well under a second

const std::string VELKOR = std::string(VELKOR_BINARY_DIR) + "/cli/velkor";
const std::string VELKOR_SIM = std::string(VELKOR_BINARY_DIR) + "/sim/velkor-sim";

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

std::string Header() {
    // Sets the upper 16 bits of the addresses that follow: with 0x1D00, a record at offset 0x0010
    // lands at 0x1D000010.
    return LinearAddressLine(0x1D00);
}

// A record line with its checksum spoiled.
std::string WrongChecksumLine() {
    std::string line = HexRecordLine(0, 0x0000, {1, 2, 3, 4, 5, 6, 7, 8});
    // The line ends in a line break, so size() - 2 is the last checksum digit. Here the checksum
    // D4 becomes D0; a digit that is already 0 would become 1, so the line is changed either way.
    line[line.size() - 2] = line[line.size() - 2] == '0' ? '1' : '0';
    return line;
}

std::string BinaryBytes(uint32_t seed, size_t count, bool withColon) {
    std::string out = withColon ? ":" : "";
    for (size_t i = 0; i < count; ++i) {
        // A linear congruential generator: the same seed gives the same bytes on every run, and
        // the unsigned arithmetic wraps by definition. Bits 16 to 23 are used because the lowest
        // bits of such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        out += static_cast<char>((seed >> 16) & 0xFF);
    }
    return out;
}

enum class Shape { File, Directory, Missing };

struct BadFileCase {
    const char* name;
    Shape shape;
    std::function<std::string()> content;
    int code;          // 0: programmed whole; 2: refused before the device is touched
    const char* says;  // part of the refusal or of the warning on stderr ("" for none)
};

const BadFileCase BAD_FILES[] = {
    {"empty_file", Shape::File, [] { return std::string(); }, EXIT_REFUSED, "no hex record"},
    {"directory", Shape::Directory, nullptr, EXIT_REFUSED, "directory"},
    {"missing_file", Shape::Missing, nullptr, EXIT_REFUSED, "No such file or directory"},
    {"only_blank_lines_and_comments", Shape::File,
     [] { return std::string("\n\n; firmware 1.2\n# nothing here\n"); }, EXIT_REFUSED,
     "line 3 is not a hex record"},
    {"colon_alone", Shape::File, [] { return std::string(":\n") + Header() + EofLine(); },
     EXIT_REFUSED, "line 1 is too short"},
    {"binary_data", Shape::File, [] { return BinaryBytes(7, 3000, false); }, EXIT_REFUSED,
     "a binary image, not Intel HEX"},
    {"binary_after_a_colon", Shape::File, [] { return BinaryBytes(11, 3000, true); }, EXIT_REFUSED,
     "line 1"},
    {"non_hex_characters", Shape::File,
     [] {
         // The colon and the 8 digits of count, address and type fill columns 1 to 9, so the first
         // Z stands in column 10.
         return Header() + ":10000000ZZ0102030405060708090A0B0C0DQQ\n" +
                HexRecordLine(0, 0x0010, {9, 9, 9, 9}) + EofLine();
     },
     EXIT_REFUSED, "line 2 has a character that is not a hex digit at column 10"},
    {"odd_length_line", Shape::File, [] { return Header() + ":0400000001020304F\n" + EofLine(); },
     EXIT_REFUSED, "line 2 has an odd number"},
    {"wrong_checksum", Shape::File, [] { return Header() + WrongChecksumLine() + EofLine(); },
     EXIT_REFUSED, "line 2: the checksum"},
    {"count_larger_than_line", Shape::File,
     [] {
         // The count 10 is hexadecimal for 16, but only 01, 02 and 03 stand between the type and
         // the checksum byte.
         return Header() + ":10000000010203E9\n" + HexRecordLine(0, 0x20, {1, 2}) + EofLine();
     },
     EXIT_REFUSED, "line 2: its count byte says 16 data bytes, the line holds 3"},
    {"count_byte_ff_short_line", Shape::File,
     [] { return Header() + ":FF000000AA56\n" + EofLine(); }, EXIT_REFUSED,
     "line 2: its count byte"},
    {"address_record_with_one_byte", Shape::File,
     [] {
         // The checksum is right, since 01 + 04 + 1D + DE gives 100 in hex and its low byte is 0.
         // That leaves the length as the only reason to refuse the line.
         return ":010000041DDE\n" + HexRecordLine(0, 0, {1, 2, 3, 4}) + EofLine();
     },
     EXIT_REFUSED, "line 1: an extended linear address record must carry 2 data bytes"},
    {"line_of_5000_characters", Shape::File,
     [] { return Header() + ":" + Repeat("A5", 2499) + "\n" + EofLine(); }, EXIT_REFUSED,
     "line 2 has 4999 characters"},
    {"long_line_after_good_records", Shape::File,
     [] {
         const std::string good = MakeHexFile(30, 16);
         // Cutting at the last colon removes the end-of-file record. The address line and 30
         // records remain, so the long line is number 32, and its colon makes 5000 characters.
         return good.substr(0, good.rfind(':')) + ":" + Repeat("0", 4999) + "\n" + EofLine();
     },
     EXIT_REFUSED, "line 32 has 5000 characters"},
    {"blank_line_after_the_first_batch", Shape::File,
     [] {
         const std::string good = MakeHexFile(30, 16);
         const size_t at = good.find("\n:", 500);
         return good.substr(0, at + 1) + "\n" + good.substr(at + 1);
     },
     EXIT_REFUSED, "is blank, and records follow it"},
    {"nul_inside_a_line", Shape::File,
     [] {
         std::string text = Header() + HexRecordLine(0, 0, {1, 2, 3, 4});
         // Lands between the two digits of data byte 03. The string and the later fwrite both work
         // with a length, so the zero byte reaches the file.
         text.insert(text.size() - 6, 1, '\0');
         return text + EofLine();
     },
     EXIT_REFUSED, "line 2 has a character that is not a hex digit"},
    {"addresses_outside_the_image", Shape::File,
     [] {
         return LinearAddressLine(0x1E00) + HexRecordLine(0, 0, {1, 2, 3, 4}) + EofLine();
     },
     EXIT_REFUSED, "no data for the program flash"},
    {"boot_flash_only", Shape::File,
     [] {
         return LinearAddressLine(0x1FC0) + HexRecordLine(0, 0, {1, 2, 3, 4}) + EofLine();
     },
     EXIT_REFUSED, "no data for the program flash"},
    {"data_below_the_image", Shape::File,
     [] {
         // With no address record the upper half is 0, so the data lies at 0x00000100.
         return HexRecordLine(0, 0x100, {1, 2, 3, 4}) + EofLine();
     },
     EXIT_REFUSED, "no data for the program flash"},
    {"missing_end_of_file_record", Shape::File,
     [] {
         const std::string whole = MakeHexFile(20, 16);
         return whole.substr(0, whole.rfind(':'));
     },
     EXIT_OK, "no end-of-file record"},
    {"no_line_break_at_the_end", Shape::File,
     [] {
         std::string whole = MakeHexFile(20, 16);
         whole.pop_back();
         return whole;
     },
     EXIT_OK, ""},
    {"partly_outside_the_image", Shape::File,
     [] {
         // The last 8 bytes of the image and 8 beyond it.
         return LinearAddressLine(0x1D4F) +
                HexRecordLine(0, 0xFFF8, std::vector<uint8_t>(16, 0x5A)) + EofLine();
     },
     EXIT_OK, "8 data bytes lie outside the program flash"},
    {"crlf_lower_case_and_trailing_blank_lines", Shape::File,
     [] {
         std::string out;
         // Blank lines are accepted here because no record follows them, unlike the blank line
         // between records above.
         for (char c : MakeHexFile(12, 16) + "\n \n") {
             if (c == '\n') {
                 out += '\r';
             }
             // The cast keeps a negative char away from tolower, which is defined only for
             // unsigned char values and EOF.
             out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         }
         return out;
     },
     EXIT_OK, ""},
    {"long_records_and_many_address_records", Shape::File, [] { return MakeHexFile(1100, 128); },
     EXIT_OK, ""},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadFileCase& c, std::ostream* out) {
    *out << c.name;
}

// The file of one case on disk; removed with the object.
class CCaseFile {
  public:
    explicit CCaseFile(const BadFileCase& c) {
        char pattern[] = "/tmp/velkor-bad-input-XXXXXX";
        // mkdtemp writes the folder's name over the Xs, so pattern has to be a writable array;
        // each case gets a folder of its own.
        m_folder = mkdtemp(pattern);
        m_path = m_folder + "/" + c.name + ".hex";
        if (c.shape == Shape::File) {
            m_text = c.content();
            std::FILE* file = std::fopen(m_path.c_str(), "wb");
            std::fwrite(m_text.data(), 1, m_text.size(), file);
            std::fclose(file);
        } else if (c.shape == Shape::Directory) {
            mkdir(m_path.c_str(), 0755);
        }
    }
    ~CCaseFile() {
        // A test that writes another file into the folder has to add it here, or the final rmdir
        // fails and the folder stays.
        for (const char* leaf : {"/out", "/err", "/sim-err", "/flash.bin"}) {
            unlink((m_folder + leaf).c_str());
        }
        unlink(m_path.c_str());
        // Takes effect only for the Directory shape, which unlink does not remove; for the other
        // shapes it fails without consequence.
        rmdir(m_path.c_str());
        rmdir(m_folder.c_str());
    }
    const std::string& Path() const { return m_path; }
    const std::string& Text() const { return m_text; }
    std::string In(const char* leaf) const { return m_folder + "/" + leaf; }

  private:
    std::string m_folder;
    std::string m_path;
    std::string m_text;
};

bool MentionsSanitizer(const std::string& text) {
    // The undefined-behaviour sanitizer can report a runtime error and let the program go on, so
    // the exit code alone would not show it.
    return text.find("Sanitizer") != std::string::npos ||
           text.find("runtime error:") != std::string::npos;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class BadHexFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadHexFile, ImageGivesTheRangeOrTheReason) {
    const BadFileCase& c = GetParam();
    CCaseFile file(c);
    CChild velkor;
    ASSERT_TRUE(velkor.Start({VELKOR, "image", file.Path()}, file.In("out"), file.In("err")));
    const int code = velkor.Wait(RUN_LIMIT_MS);
    const std::string out = ReadFile(file.In("out"));
    const std::string err = ReadFile(file.In("err"));
    ASSERT_NE(code, -1) << "velkor image hung";
    EXPECT_FALSE(MentionsSanitizer(err)) << err;
    EXPECT_EQ(code, c.code) << err;
    EXPECT_TRUE(Contains(err, c.says)) << err;
    EXPECT_EQ(Contains(out, "start=0x"), c.code == EXIT_OK) << out;
}

TEST_P(BadHexFile, FlashProgramsTheWholeFileOrTouchesNothing) {
    const BadFileCase& c = GetParam();
    CCaseFile file(c);
    CChild sim;
    ASSERT_TRUE(
        sim.Start({VELKOR_SIM, "--udp", "0", "--stats", "--dump-flash", file.In("flash.bin")}, "",
                  file.In("sim-err")));
    std::string port;
    // The simulator chooses the port itself and prints it as its first line, so the update cannot
    // be started before this line has arrived.
    ASSERT_TRUE(sim.FirstLine(port, 10000)) << "velkor-sim did not start";

    CChild velkor;
    ASSERT_TRUE(velkor.Start({VELKOR, "flash", file.Path(), "--udp", "127.0.0.1:" + port},
                             file.In("out"), file.In("err")));
    const int code = velkor.Wait(RUN_LIMIT_MS);
    // The simulator is stopped only after the update has ended, and its stderr and flash dump are
    // read only after that.
    const int simCode = sim.Terminate(10000);
    const std::string err = ReadFile(file.In("err"));
    const std::string simErr = ReadFile(file.In("sim-err"));
    ASSERT_NE(code, -1) << "velkor flash hung";
    ASSERT_EQ(simCode, 0) << simErr;
    EXPECT_FALSE(MentionsSanitizer(err)) << err;
    EXPECT_EQ(code, c.code) << err;
    EXPECT_TRUE(Contains(err, c.says)) << err;

    if (c.code == EXIT_REFUSED) {
        // Judged before the first request: not a byte reached the device.
        EXPECT_TRUE(Contains(simErr, "bytes in 0,")) << simErr;
        return;
    }
    const std::optional<std::vector<uint8_t>> expected = reference::ExpectedFlash(file.Text());
    ASSERT_TRUE(expected.has_value()) << "the tests' reader cannot read the file";
    const std::string flash = ReadFile(file.In("flash.bin"));
    ASSERT_EQ(flash.size(), expected->size());
    // This form of mismatch needs a second range at least as long as the first, which the size
    // check ensures. The cast makes both sides char: where char is signed, a flash byte 0x80 would
    // otherwise compare as -128 against 128.
    const auto mismatch =
        std::mismatch(flash.begin(), flash.end(), reinterpret_cast<const char*>(expected->data()));
    EXPECT_EQ(mismatch.first, flash.end())
        << "FALSE SUCCESS: flash differs from the file at 0x" << std::hex
        << reference::FLASH_PHYSICAL_BASE + (mismatch.first - flash.begin());
}

INSTANTIATE_TEST_SUITE_P(Table, BadHexFile, ::testing::ValuesIn(BAD_FILES),
                         [](const ::testing::TestParamInfo<BadFileCase>& param) {
                             return std::string(param.param.name);
                         });

// A file that changes or disappears on disk after it was loaded: the update programs the file
// as it was loaded, whole, at the controller against an in-process simulated device on UDP.
TEST(ChangingFile, ProgrammedAsLoadedWhateverHappensOnDisk) {
    const std::string loaded = MakeHexFile(200, 16, 1);
    // Same shape as the loaded file but other data, so an update that read the disk again would
    // leave a mismatch.
    const std::string other = MakeHexFile(200, 16, 2);
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
    };
    const Case cases[] = {
        {"removed", [](const std::string& path) { unlink(path.c_str()); }},
        {"emptied", [](const std::string& path) { (void)!truncate(path.c_str(), 0); }},
        {"rewritten in place",
         [&other](const std::string& path) {
             // Mode r+b overwrites the existing file without truncating it first.
             std::FILE* out = std::fopen(path.c_str(), "r+b");
             std::fwrite(other.data(), 1, other.size(), out);
             std::fclose(out);
         }},
    };
    for (const Case& c : cases) {
        CSimDevice device;
        SimFaults faults;
        faults.replyDelayMs = 5;
        device.SetFaults(faults);
        CSimUdpTransport udp(device);
        std::string error;
        ASSERT_TRUE(udp.Start(0, error)) << error;
        const CUpdateRun run(udp.Port(), loaded, c.change);
        // Stopped before the flash is examined, so no further request can alter it.
        udp.Stop();
        EXPECT_EQ(run.Outcome(), Outcome::Success) << c.name << "\n" << run.Log();
        const std::optional<std::vector<uint8_t>> expected = reference::ExpectedFlash(loaded);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(device.FirstFlashMismatch(expected->data(), expected->size()), -1) << c.name;
    }
}

}  // namespace
