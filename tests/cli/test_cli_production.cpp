// The command line on a production line: interrupts at every stage, time limits that fit the
// file, progress and events for a station controller, skipping what is already there, UDP
// refusals, parallel runs and the messages of bad options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_fixture.h"
#include "tests/support/hex_builder.h"

namespace {

// The run request's frame as the device receives it, in velkor-sim's trace.
const char* const RUN_FRAME = "01 05 A5 50 04";

// Waits until `file` holds `text`, at most 30 s, while `child` runs.
bool WaitForText(const std::string& file, const std::string& text, const CChild& child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && child.Running()) {
        if (Contains(ReadFile(file), text)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Contains(ReadFile(file), text);
}

// Ctrl-C at each stage of an update: the link stops cleanly, the log says what the device was
// left doing, no run request reaches a device that is not whole, the port is released, and the
// process ends by the signal as shells expect.
TEST_F(CliTest, InterruptAtEachStageEndsByTheSignalWithoutARunRequest) {
    struct Stage {
        const char* name;
        std::vector<std::string> simOptions;
        std::string after;  // the log line after which the signal comes
        int signal;
        std::string says;
    };
    const Stage stages[] = {
        {"waking",
         {"--silent"},
         "Invoking bootloader...",
         SIGINT,
         "Interrupted: the device had not answered yet; it may be waiting in its bootloader"},
        {"erasing",
         {"--erase-ms", "3000"},
         "Bootloader Firmware Version",
         SIGINT,
         "Interrupted: the device is in its bootloader and its flash may be partly erased"},
        {"programming",
         {"--delay", "100"},
         "Programming...",
         SIGINT,
         "Interrupted: the device is in its bootloader with its flash partly programmed"},
        {"programming, SIGTERM",
         {"--delay", "100"},
         "Programming...",
         SIGTERM,
         "Interrupted: the device is in its bootloader with its flash partly programmed"},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        CChild sim;
        std::vector<std::string> simOptions = stage.simOptions;
        simOptions.push_back("--trace");
        const std::vector<std::string> device = StartSim(sim, Via::Pty, "dev", simOptions);
        ASSERT_FALSE(device.empty()) << "velkor-sim did not start";

        CChild velkor;
        ASSERT_TRUE(velkor.Start(Join({VELKOR, "flash", SAMPLE}, device), In("flash.out"),
                                 In("flash.err")));
        ASSERT_TRUE(WaitForText(In("flash.out"), stage.after, velkor)) << ReadFile(In("flash.out"));
        velkor.Signal(stage.signal);
        velkor.Wait(RUN_LIMIT_MS);
        EXPECT_EQ(velkor.TermSignal(), stage.signal) << ReadFile(In("flash.err"));
        EXPECT_TRUE(Contains(ReadFile(In("flash.err")), stage.says)) << ReadFile(In("flash.err"));

        // The port was released: the next command opens it and finds the bootloader.
        const RunResult after = Velkor(Join({"info", "--stay"}, device));
        if (stage.simOptions.front() != "--silent") {
            EXPECT_EQ(after.code, 0) << after.out << after.err;
        } else {
            EXPECT_EQ(after.code, 4) << after.out << after.err;
        }
        StopSim(sim);
        EXPECT_FALSE(Contains(ReadFile(In("dev.sim-err")), RUN_FRAME)) << "a run request went out";
    }
}

// The default limit follows the file and the line: a slow line finishes under it, and a limit
// given on the command line still stops the run.
TEST_F(CliTest, TimeLimitFollowsTheFileAndTheLine) {
    CChild slow;
    const std::vector<std::string> device = StartSim(slow, Via::Pty, "slow", {"--baud", "19200"});
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";
    const RunResult run = Velkor(Join({"flash", SAMPLE, "--baud", "19200", "-v"}, device));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, "the update needs on the line")) << run.err;
    StopSim(slow);
    ExpectFlashHoldsSample("slow");

    CChild again;
    const std::vector<std::string> second = StartSim(again, Via::Pty, "cut", {"--baud", "19200"});
    ASSERT_FALSE(second.empty()) << "velkor-sim did not start";
    const RunResult cut =
        Velkor(Join({"flash", SAMPLE, "--baud", "19200", "--timeout", "2"}, second));
    EXPECT_EQ(cut.code, 5) << cut.err;
    EXPECT_TRUE(Contains(cut.err, "Time limit reached: the device is in its bootloader"))
        << cut.err;
    StopSim(again);
    EXPECT_FALSE(Contains(ReadFile(In("cut.sim-err")), RUN_FRAME));
}

// At 9600 baud a batch of four 118-byte records, each byte escaped, is about a second on the
// line: twice the batch's time-out. The wait for the answer counts from when it has left, so
// no request goes out twice.
TEST_F(CliTest, SlowLineCarriesTheLargestBatches) {
    std::string text = LinearAddressLine(0x1D00);
    for (uint16_t r = 0; r < 8; ++r) {
        text += HexRecordLine(0, static_cast<uint16_t>(r * 118), std::vector<uint8_t>(118, 0x10));
    }
    text += EofLine();
    const std::string file = In("escaped.hex");
    {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
    CChild sim;
    const std::vector<std::string> device =
        StartSim(sim, Via::Pty, "slow", {"--baud", "9600", "--stats"});
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";
    const RunResult run = Velkor(Join({"flash", file, "--baud", "9600"}, device));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    StopSim(sim);
    // Version, erase, four batches (the address record and three records, four records, one,
    // the end-of-file record), verification, run.
    EXPECT_TRUE(Contains(ReadFile(In("slow.sim-err")), "frames 8,"))
        << ReadFile(In("slow.sim-err"));
    const auto expected = reference::ExpectedFlash(text);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(ReadFile(In("slow.flash")), std::string(expected->begin(), expected->end()));
}

// The data bytes of a hex file's data records, read the simplest way: the image's bytes that
// the progress counts.
uint64_t DataBytesOf(const std::string& hexText) {
    uint64_t bytes = 0;
    for (const std::string& line : Lines(hexText)) {
        if (line.size() >= 9 && line[0] == ':' && line.compare(7, 2, "00") == 0) {
            bytes += std::stoul(line.substr(1, 2), nullptr, 16);
        }
    }
    return bytes;
}

// --json-lines: one JSON object a line as things happen, the result last.
TEST_F(CliTest, JsonLinesFollowTheUpdateLive) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, Via::Udp, "dev", {"--delay", "20"});
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";
    const RunResult run = Velkor(Join({"flash", SAMPLE, "--json-lines"}, device));
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> log;
    int progress = 0;
    nlohmann::json last;
    nlohmann::json lastProgress;
    const uint64_t imageBytes = DataBytesOf(ReadFile(SAMPLE));
    for (const std::string& line : Lines(run.out)) {
        last = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(last.is_object()) << line;
        if (last["event"] == "log") {
            log.push_back(last["line"]);
        } else if (last["event"] == "progress") {
            ++progress;
            EXPECT_LE(last["records"].get<int>(), last["total"].get<int>());
            EXPECT_EQ(last["image_total"], imageBytes);
            EXPECT_LE(last["image_bytes"].get<uint64_t>(), imageBytes);
            const std::string percent = std::to_string(last["percent"].get<int>()) + "% of ";
            EXPECT_EQ(last["text"].get<std::string>().rfind("Programming: " + percent, 0), 0u)
                << last["text"];
            lastProgress = last;
        }
    }
    // The run's last progress event: every byte of the image, 100%.
    EXPECT_EQ(lastProgress["image_bytes"], imageBytes);
    EXPECT_EQ(lastProgress["percent"], 100);
    EXPECT_EQ(last["event"], "result");
    EXPECT_EQ(last["outcome"], "success");
    EXPECT_EQ(last["crc"], SAMPLE_CRC);
    EXPECT_TRUE(InOrder(log, SUCCESSFUL_FLASH));
    EXPECT_GT(progress, 0);
    StopSim(sim);
}

// Off a terminal the progress comes as plain lines, the same words as the window's status line,
// and ends with a 100% line; a run that programmed the file ends with its lasting line.
TEST_F(CliTest, PlainProgressEndsAtAHundredAndTheProgrammedLine) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, Via::Udp, "dev", {"--delay", "20"});
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";
    const RunResult run = Velkor(Join({"flash", SAMPLE}, device));
    ASSERT_EQ(run.code, 0) << run.err;
    StopSim(sim);
    std::vector<std::string> progress;
    std::string programmed;
    for (const std::string& line : Lines(run.err)) {
        if (line.rfind("Programming: ", 0) == 0) {
            progress.push_back(line);
        } else if (line.rfind("Programmed ", 0) == 0) {
            programmed = line;
        }
    }
    const uint64_t imageBytes = DataBytesOf(ReadFile(SAMPLE));
    char total[32];
    std::snprintf(total, sizeof(total), "%.1f KiB", static_cast<double>(imageBytes) / 1024);
    ASSERT_FALSE(progress.empty()) << run.err;
    EXPECT_EQ(progress.back().rfind("Programming: 100% of " + std::string(total), 0), 0u)
        << progress.back();
    EXPECT_EQ(programmed.rfind("Programmed " + std::string(total) + " in ", 0), 0u) << run.err;
    const std::string verified = ", verified CRC 0x3835";
    EXPECT_TRUE(
        programmed.size() > verified.size() &&
        programmed.compare(programmed.size() - verified.size(), verified.size(), verified) == 0)
        << programmed;
}

// --if-different asks the device first: an identical flash costs a few requests, a different
// one is programmed.
TEST_F(CliTest, IfDifferentSkipsTheSameFileAndFlashesAnother) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, Via::Udp, "dev", {"--stats"});
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";
    const RunResult first = Velkor(Join({"flash", SAMPLE, "--if-different", "--json"}, device));
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(nlohmann::json::parse(first.out, nullptr, false)["outcome"], "success");
    EXPECT_TRUE(Contains(first.err, "The device holds other firmware: programming the file"));

    const RunResult second = Velkor(Join({"flash", SAMPLE, "--if-different", "--json"}, device));
    EXPECT_EQ(second.code, 0) << second.err;
    const nlohmann::json report = nlohmann::json::parse(second.out, nullptr, false);
    EXPECT_EQ(report["outcome"], "up-to-date");
    // The device vouched for the whole program flash an update would erase.
    const auto flash = reference::ExpectedFlash(ReadFile(SAMPLE));
    ASSERT_TRUE(flash.has_value());
    EXPECT_EQ(report["device_crc"], reference::Crc16(flash->data(), flash->size()));
    EXPECT_TRUE(Contains(second.err, "The device already holds this file: nothing to program"));
    StopSim(sim);
    EXPECT_TRUE(Contains(ReadFile(In("dev.sim-err")), "erases 1,")) << "the second run erased";
    ExpectFlashHoldsSample("dev");
}

TEST_F(CliTest, UdpPortWhereNothingListensIsRefusedAtOnce) {
    // A port that was just free: nothing listens on it.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    close(probe);

    const RunResult run = Velkor({"info", "--udp", "127.0.0.1:" + port, "--json"});
    EXPECT_EQ(run.code, 2) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_EQ(report["outcome"], "cannot-open");
    EXPECT_EQ(report["message"],
              "udp 127.0.0.1:" + port + " refused the connection: nothing listens on that port");
    // Refused by the first version request, not after its 30 tries.
    EXPECT_LT(report["log"].size(), 6u);
}

TEST_F(CliTest, ParallelRunsOverUdpAndRefuseADeviceGivenTwice) {
    CChild sims[2];
    std::vector<std::string> arguments = {"flash", SAMPLE};
    std::vector<std::string> addresses;
    for (int i = 0; i < 2; ++i) {
        const std::vector<std::string> device =
            StartSim(sims[i], Via::Udp, "dev" + std::to_string(i));
        ASSERT_FALSE(device.empty()) << "velkor-sim " << i << " did not start";
        addresses.push_back(device[1]);
        arguments = Join(arguments, device);
    }
    const RunResult run = Velkor(arguments);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(InOrder(Lines(run.out), {"Summary:", "  " + addresses[0] + ": success",
                                         "  " + addresses[1] + ": success"}))
        << run.out;
    for (int i = 0; i < 2; ++i) {
        StopSim(sims[i]);
        ExpectFlashHoldsSample("dev" + std::to_string(i));
    }

    const RunResult twice = Velkor({"flash", SAMPLE, "--port", "/dev/null", "--port", "/dev/null"});
    EXPECT_EQ(twice.code, 1) << twice.err;
    EXPECT_TRUE(Contains(twice.err, "--port /dev/null is given twice")) << twice.err;
}

TEST_F(CliTest, BadWordsAreNamedAndBoundsAreGivenInFull) {
    const struct {
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{"frobnicate"}, "frobnicate is not a command"},
        {{"info", "--port", "/dev/null", "--timeout", "0"}, "from 1 to 604800"},
        {{"info", "--port", "/dev/null", "--timeout", "nan"}, "from 1 to 604800"},
        {{"info", "--port", "/dev/null", "--timeout", "1e10"}, "from 1 to 604800"},
        {{"info", "--port", "/dev/null", "--timeout", "1e300"}, "from 1 to 604800"},
        {{"info", "--port", "/dev/null", "--timeout", "-5"}, "from 1 to 604800"},
        {{"info", "--udp", "[::1]:6234"}, "IPv4"},
        {{"info", "--udp", "::1"}, "IPv4"},
    };
    for (const auto& c : cases) {
        const RunResult run = Velkor(c.arguments);
        EXPECT_EQ(run.code, 1) << c.arguments.back() << "\n" << run.err;
        EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
        EXPECT_LT(run.err.size(), 300u) << run.err;
    }
}

}  // namespace
