// Malformed firmware files through the command line (`velkor image` and `velkor flash` against
// velkor-sim) and, where the command line cannot stage it, through the operation controller.
// Every file must either be programmed correctly (the simulator's flash equals the file's image)
// or be refused with a message and a non-zero exit code; nothing may crash or hang.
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
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/notify_queue.h"
#include "app/operation_controller.h"
#include "hex/hex_source.h"
#include "sim/sim_device.h"
#include "sim/sim_udp_transport.h"
#include "tests/app/fake_view.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hex_builder.h"
#include "tests/support/temp_file.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_UNUSABLE = 2;     // cannot open the channel or the file, or file unusable
constexpr int EXIT_VERIFY = 3;       // verification failed
constexpr int EXIT_OTHER = 5;        // anything else, a run stopped half-way included
constexpr int RUN_LIMIT_MS = 90000;  // a flash of a tiny file takes well under a second

const std::string VELKOR = std::string(VELKOR_BINARY_DIR) + "/cli/velkor";
const std::string VELKOR_SIM = std::string(VELKOR_BINARY_DIR) + "/sim/velkor-sim";

bool IsExecutable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

std::string Header() {
    return LinearAddressLine(0x1D00);
}

// A record line with its checksum spoiled.
std::string WrongChecksumLine() {
    std::string line = HexRecordLine(0, 0x0000, {1, 2, 3, 4, 5, 6, 7, 8});
    line[line.size() - 2] = line[line.size() - 2] == '0' ? '1' : '0';
    return line;
}

std::string BinaryBytes(uint32_t seed, size_t count, bool withColon) {
    std::string out = withColon ? ":" : "";
    for (size_t i = 0; i < count; ++i) {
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
    // Exit codes allowed besides 0 (which needs a correct flash). 0 itself may be refused.
    std::set<int> failureCodes;
    bool mayProgram;
};

const BadFileCase BAD_FILES[] = {
    {"empty_file", Shape::File, [] { return std::string(); }, {EXIT_UNUSABLE}, false},
    {"directory", Shape::Directory, nullptr, {EXIT_UNUSABLE}, false},
    {"missing_file", Shape::Missing, nullptr, {EXIT_UNUSABLE}, false},
    {"only_blank_lines_and_comments",
     Shape::File,
     [] { return std::string("\n\n; firmware 1.2\n# nothing here\n"); },
     {EXIT_UNUSABLE},
     false},
    {"colon_alone",
     Shape::File,
     [] { return std::string(":\n") + Header() + EofLine(); },
     {EXIT_UNUSABLE},
     false},
    {"binary_data",
     Shape::File,
     [] { return BinaryBytes(7, 3000, false); },
     {EXIT_UNUSABLE},
     false},
    {"binary_after_a_colon",
     Shape::File,
     [] { return BinaryBytes(11, 3000, true); },
     {EXIT_UNUSABLE, EXIT_VERIFY, EXIT_OTHER},
     true},
    {"non_hex_characters",
     Shape::File,
     [] {
         return Header() + ":10000000ZZ0102030405060708090A0B0C0DQQ\n" +
                HexRecordLine(0, 0x0010, {9, 9, 9, 9}) + EofLine();
     },
     {EXIT_UNUSABLE, EXIT_VERIFY, EXIT_OTHER},
     true},
    {"odd_length_line",
     Shape::File,
     [] { return Header() + ":0400000001020304F\n" + EofLine(); },
     {EXIT_UNUSABLE, EXIT_VERIFY, EXIT_OTHER},
     true},
    {"wrong_checksum",
     Shape::File,
     [] { return Header() + WrongChecksumLine() + EofLine(); },
     {EXIT_UNUSABLE, EXIT_VERIFY},
     true},
    {"count_larger_than_line",
     Shape::File,
     [] {
         return Header() + ":10000000010203E9\n" + HexRecordLine(0, 0x20, {1, 2}) + EofLine();
     },
     {EXIT_UNUSABLE, EXIT_VERIFY, EXIT_OTHER},
     true},
    {"count_byte_ff_short_line",
     Shape::File,
     [] { return Header() + ":FF000000AA56\n" + EofLine(); },
     {EXIT_UNUSABLE, EXIT_VERIFY, EXIT_OTHER},
     true},
    {"address_record_with_one_byte",
     Shape::File,
     [] {
         return ":010000041DDE\n" + HexRecordLine(0, 0, {1, 2, 3, 4}) + EofLine();
     },
     {EXIT_UNUSABLE, EXIT_VERIFY, EXIT_OTHER},
     true},
    {"line_of_5000_characters",
     Shape::File,
     [] { return Header() + ":" + Repeat("A5", 2499) + "\n" + EofLine(); },
     {EXIT_UNUSABLE, EXIT_OTHER},
     false},
    {"long_line_after_good_records",
     Shape::File,
     [] {
         const std::string good = MakeHexFile(30, 16);
         return good.substr(0, good.rfind(':')) + ":" + Repeat("0", 4999) + "\n" + EofLine();
     },
     {EXIT_UNUSABLE, EXIT_VERIFY, EXIT_OTHER},
     false},
    {"nul_inside_a_line",
     Shape::File,
     [] {
         std::string text = Header() + HexRecordLine(0, 0, {1, 2, 3, 4});
         text.insert(text.size() - 6, 1, '\0');
         return text + EofLine();
     },
     {EXIT_UNUSABLE, EXIT_VERIFY, EXIT_OTHER},
     true},
    {"missing_end_of_file_record",
     Shape::File,
     [] {
         const std::string whole = MakeHexFile(20, 16);
         return whole.substr(0, whole.rfind(':'));
     },
     {EXIT_UNUSABLE},
     true},
    {"no_line_break_at_the_end",
     Shape::File,
     [] {
         std::string whole = MakeHexFile(20, 16);
         whole.pop_back();
         return whole;
     },
     {},
     true},
    {"addresses_outside_the_image",
     Shape::File,
     [] {
         return LinearAddressLine(0x1E00) + HexRecordLine(0, 0, {1, 2, 3, 4}) + EofLine();
     },
     {EXIT_UNUSABLE},
     false},
    {"boot_flash_only",
     Shape::File,
     [] {
         return LinearAddressLine(0x1FC0) + HexRecordLine(0, 0, {1, 2, 3, 4}) + EofLine();
     },
     {EXIT_UNUSABLE},
     false},
    {"data_below_the_image",
     Shape::File,
     [] {
         return HexRecordLine(0, 0x100, {1, 2, 3, 4}) + EofLine();
     },
     {EXIT_UNUSABLE},
     false},
    {"partly_outside_the_image",
     Shape::File,
     [] {
         // The last 8 bytes of the image and 8 beyond it.
         return LinearAddressLine(0x1D4F) +
                HexRecordLine(0, 0xFFF8, std::vector<uint8_t>(16, 0x5A)) + EofLine();
     },
     {EXIT_UNUSABLE, EXIT_VERIFY},
     true},
    {"crlf_and_lower_case",
     Shape::File,
     [] {
         std::string text = MakeHexFile(12, 16);
         std::string out;
         for (char c : text) {
             if (c == '\n') {
                 out += '\r';
             }
             out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         }
         return out;
     },
     {},
     true},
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
        m_folder = mkdtemp(pattern);
        m_path = m_folder + "/" + c.name + ".hex";
        if (c.shape == Shape::File) {
            std::FILE* file = std::fopen(m_path.c_str(), "wb");
            const std::string text = c.content();
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        } else if (c.shape == Shape::Directory) {
            mkdir(m_path.c_str(), 0755);
        }
    }
    ~CCaseFile() {
        for (const char* leaf : {"/out", "/err", "/sim-err", "/flash.bin"}) {
            unlink((m_folder + leaf).c_str());
        }
        unlink(m_path.c_str());
        rmdir(m_path.c_str());
        rmdir(m_folder.c_str());
    }
    const std::string& Path() const { return m_path; }
    std::string In(const char* leaf) const { return m_folder + "/" + leaf; }

  private:
    std::string m_folder;
    std::string m_path;
};

bool MentionsSanitizer(const std::string& text) {
    return text.find("Sanitizer") != std::string::npos ||
           text.find("runtime error:") != std::string::npos;
}

class BadHexFile : public ::testing::TestWithParam<BadFileCase> {
  protected:
    void SetUp() override {
        if (!IsExecutable(VELKOR) || !IsExecutable(VELKOR_SIM)) {
            GTEST_SKIP() << "velkor and velkor-sim are not built";
        }
    }
};

TEST_P(BadHexFile, ImageGivesTheRangeOrRefusesTheFile) {
    const BadFileCase& c = GetParam();
    CCaseFile file(c);
    CChild velkor;
    ASSERT_TRUE(velkor.Start({VELKOR, "image", file.Path()}, file.In("out"), file.In("err")));
    const int code = velkor.Wait(RUN_LIMIT_MS);
    const std::string out = ReadFile(file.In("out"));
    const std::string err = ReadFile(file.In("err"));
    ASSERT_NE(code, -1) << "velkor image hung";
    EXPECT_FALSE(MentionsSanitizer(err)) << err;
    if (code == EXIT_OK) {
        // The range the tool would verify, as the image pass gives it.
        CHexSource source;
        ASSERT_TRUE(source.OpenPath(file.Path()));
        const FlashImageSummary image = source.BuildFlashImage();
        ASSERT_TRUE(image.hasData) << "a range printed for a file without data: " << out;
        char expected[80];
        std::snprintf(expected, sizeof(expected), "start=0x%08X length=%u crc=0x%04X", image.start,
                      image.length, image.crc);
        EXPECT_NE(out.find(expected), std::string::npos) << out;
    } else {
        EXPECT_TRUE(code == EXIT_UNUSABLE || code == EXIT_OTHER) << "exit " << code << "\n" << err;
        EXPECT_FALSE(err.empty()) << "a refusal without a message (exit " << code << ")";
    }
}

TEST_P(BadHexFile, FlashProgramsCorrectlyOrRefusesTheFile) {
    const BadFileCase& c = GetParam();
    CCaseFile file(c);
    CChild sim;
    ASSERT_TRUE(sim.Start({VELKOR_SIM, "--udp", "0", "--dump-flash", file.In("flash.bin")}, "",
                          file.In("sim-err")));
    std::string port;
    ASSERT_TRUE(sim.FirstLine(port, 10000)) << "velkor-sim did not start";

    CChild velkor;
    ASSERT_TRUE(velkor.Start({VELKOR, "flash", file.Path(), "--udp", "127.0.0.1:" + port},
                             file.In("out"), file.In("err")));
    const int code = velkor.Wait(RUN_LIMIT_MS);
    const int simCode = sim.Terminate(10000);
    const std::string err = ReadFile(file.In("err"));
    ASSERT_NE(code, -1) << "velkor flash hung";
    ASSERT_EQ(simCode, 0) << ReadFile(file.In("sim-err"));
    EXPECT_FALSE(MentionsSanitizer(err)) << err;

    if (code == EXIT_OK) {
        ASSERT_TRUE(c.mayProgram) << "reported success for a file that cannot be programmed";
        CHexSource source;
        ASSERT_TRUE(source.OpenPath(file.Path()));
        ASSERT_TRUE(source.BuildFlashImage().hasData);
        const std::string flash = ReadFile(file.In("flash.bin"));
        ASSERT_EQ(flash.size(), HEX_IMAGE_SIZE);
        const auto mismatch =
            std::mismatch(flash.begin(), flash.end(), reinterpret_cast<const char*>(s_flashImage));
        EXPECT_EQ(mismatch.first, flash.end())
            << "FALSE SUCCESS: flash differs from the image at 0x" << std::hex
            << HEX_IMAGE_BASE + (mismatch.first - flash.begin());
    } else {
        EXPECT_EQ(c.failureCodes.count(code), 1u) << "unexpected exit " << code << "\n" << err;
        EXPECT_FALSE(err.empty()) << "a failure without a message (exit " << code << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadHexFile, ::testing::ValuesIn(BAD_FILES),
                         [](const ::testing::TestParamInfo<BadFileCase>& info) {
                             return std::string(info.param.name);
                         });

// A file that changes or disappears after it was loaded, at the controller, against an
// in-process simulated device on UDP.
class VanishingFile : public ::testing::Test {
  protected:
    void SetUp() override {
        SetMessageSink([](const MessageBoxRequest&) {});
        m_controller.InitControls();
        std::string error;
        ASSERT_TRUE(m_udp.Start(0, error)) << error;
        m_controller.m_selectedChannel = CHANNEL_UDP;
        m_controller.m_udpAddress = 0x7F000001;  // 127.0.0.1
        m_controller.m_udpPort = m_udp.Port();
    }
    void TearDown() override {
        m_udp.Stop();
        SetMessageSink(nullptr);
    }

    bool Happened(OperationEvent event) const {
        return std::find(m_view.events.begin(), m_view.events.end(), event) != m_view.events.end();
    }
    // Hands the worker's notices to the controller until one of `events` has happened; false
    // when none did within the bound.
    bool PumpUntilAny(std::initializer_list<OperationEvent> events) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (OperationEvent e : events) {
                if (Happened(e)) {
                    return true;
                }
            }
            m_queue.DispatchOne(m_controller, 20);
        }
        return false;
    }
    void LoadAndConnect(const std::string& path) {
        m_view.nextFile = path;
        m_controller.OnBnClickedLoadFile();
        ASSERT_TRUE(m_controller.HexLoaded);
        m_controller.OnBnClickedConnect();
        ASSERT_TRUE(PumpUntilAny({OperationEvent::Connected}));
    }
    // A successful verification must mean the flash holds the image of the file as it is now.
    void ExpectNoFalseSuccess(const std::string& path) {
        if (!Happened(OperationEvent::VerifySucceeded)) {
            return;
        }
        CHexSource source;
        ASSERT_TRUE(source.OpenPath(path));
        ASSERT_TRUE(source.BuildFlashImage().hasData);
        EXPECT_EQ(m_device.FirstFlashMismatch(s_flashImage, HEX_IMAGE_SIZE), -1);
    }

    CSimDevice m_device;
    CSimUdpTransport m_udp{m_device};
    CFastClock m_clock{10};
    CFakeView m_view;
    CNotifyQueue m_queue;
    COperationController m_controller{m_view, m_queue, &m_clock};
};

TEST_F(VanishingFile, RemovedAfterLoadIsStillProgrammedFromTheOpenFile) {
    auto file = std::make_unique<CTempFile>(MakeHexFile(40, 16));
    const std::string copy = file->Path() + ".copy";
    {
        CTempFile keep(ReadFile(file->Path()));
        ASSERT_EQ(std::rename(keep.Path().c_str(), copy.c_str()), 0);
    }
    LoadAndConnect(file->Path());
    file.reset();  // unlinked; the open stream still reads it
    m_controller.OnBnClickedProgram();
    ASSERT_TRUE(PumpUntilAny({OperationEvent::Disconnected, OperationEvent::ProgramRefused,
                              OperationEvent::ProgramAborted, OperationEvent::TimedOut}));
    ExpectNoFalseSuccess(copy);
    EXPECT_TRUE(Happened(OperationEvent::VerifySucceeded));
    unlink(copy.c_str());
}

TEST_F(VanishingFile, EmptiedBeforeProgramIsRefusedBeforeTheErase) {
    CTempFile file(MakeHexFile(40, 16));
    LoadAndConnect(file.Path());
    ASSERT_EQ(truncate(file.Path().c_str(), 0), 0);
    m_controller.OnBnClickedProgram();
    EXPECT_TRUE(Happened(OperationEvent::ProgramRefused));
    EXPECT_FALSE(m_view.boxes.empty());
    EXPECT_EQ(m_device.Counters().erases, 0u);
}

TEST_F(VanishingFile, EmptiedAfterTheEraseRequestEndsTheRunWithAMessage) {
    CTempFile file(MakeHexFile(40, 16));
    LoadAndConnect(file.Path());
    m_controller.OnBnClickedProgram();  // the erase is on its way; its reply is not yet handled
    ASSERT_EQ(truncate(file.Path().c_str(), 0), 0);
    ASSERT_TRUE(PumpUntilAny({OperationEvent::ProgramAborted, OperationEvent::VerifyFailed,
                              OperationEvent::VerifySucceeded, OperationEvent::TimedOut}));
    EXPECT_TRUE(Happened(OperationEvent::ProgramAborted));
    EXPECT_FALSE(Happened(OperationEvent::VerifySucceeded));
}

TEST_F(VanishingFile, RewrittenDuringProgrammingNeverVerifiesAWrongFlash) {
    // Slow replies leave time to change the file while the batches go out.
    SimFaults faults;
    faults.replyDelayMs = 20;
    m_device.SetFaults(faults);
    CTempFile file(MakeHexFile(200, 16, 1));
    LoadAndConnect(file.Path());
    m_controller.OnBnClickedProgram();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        const std::string other = MakeHexFile(200, 16, 2);
        std::FILE* out = std::fopen(file.Path().c_str(), "r+b");
        ASSERT_NE(out, nullptr);
        std::fwrite(other.data(), 1, other.size(), out);
        std::fclose(out);
    }
    ASSERT_TRUE(PumpUntilAny(
        {OperationEvent::Disconnected, OperationEvent::ProgramAborted, OperationEvent::TimedOut}));
    ExpectNoFalseSuccess(file.Path());
}

}  // namespace
