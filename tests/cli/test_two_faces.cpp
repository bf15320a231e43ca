// One table of faults, two faces: the window's controller (driven as the window drives it) and
// the command line, each against its own velkor-sim with the same faults. Both must end with the
// same outcome in the same words, and neither may start a device whose flash is not whole.
#include <nlohmann/json.hpp>

#include "cli/exit_codes.h"
#include "tests/cli/cli_fixture.h"
#include "tests/controller/update_run.h"
#include "tests/support/hex_builder.h"

namespace {

const char* const RUN_FRAME = "01 05 A5 50 04";

class TwoFaces : public CliTest {
  protected:
    // Starts velkor-sim on UDP with `simOptions` and the trace; its port.
    std::string StartUdpSim(CChild& sim, const std::string& name,
                            std::vector<std::string> simOptions) {
        simOptions.push_back("--trace");
        const std::vector<std::string> device = StartSim(sim, Via::Udp, name, simOptions);
        return device.empty() ? "" : device[1].substr(device[1].rfind(':') + 1);
    }
};

TEST_F(TwoFaces, SameFaultsGiveTheSameOutcomeAndWords) {
    const std::string good = MakeHexFile(60, 16);
    std::string badChecksum = good;
    const size_t deep = badChecksum.find('\n', 1200) - 1;  // a checksum after the first batch
    badChecksum[deep] = badChecksum[deep] == '0' ? '1' : '0';
    std::string blankLine = good;
    blankLine.insert(blankLine.find('\n', 600) + 1, "\n");
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> simOptions;
        Outcome outcome;
    };
    const Case cases[] = {
        {"blank line mid-file", blankLine, {}, Outcome::FileRefused},
        {"bad checksum after the first batch", badChecksum, {}, Outcome::FileRefused},
        {"silent device", good, {"--silent"}, Outcome::NoResponse},
        {"wrong CRC", good, {"--wrong-crc"}, Outcome::VerifyFailed},
        {"device vanishing mid-programming",
         good,
         {"--disappear-after", "8"},
         Outcome::DeviceRemoved},
        {"lost replies, all made up for", good, {"--drop-every", "3"}, Outcome::Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = In("firmware.hex");
        {
            std::FILE* out = std::fopen(file.c_str(), "wb");
            std::fwrite(c.text.data(), 1, c.text.size(), out);
            std::fclose(out);
        }

        CChild windowSim;
        const std::string windowPort = StartUdpSim(windowSim, "window", c.simOptions);
        ASSERT_FALSE(windowPort.empty()) << "velkor-sim did not start";
        const CUpdateRun window(static_cast<uint16_t>(std::stoi(windowPort)),
                                CUpdateRun::FilePath{file});
        StopSim(windowSim);

        CChild cliSim;
        const std::string cliPort = StartUdpSim(cliSim, "cli", c.simOptions);
        ASSERT_FALSE(cliPort.empty()) << "velkor-sim did not start";
        const RunResult cli = Velkor({"flash", file, "--udp", "127.0.0.1:" + cliPort, "--json"});
        StopSim(cliSim);
        const nlohmann::json report = nlohmann::json::parse(cli.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << cli.out << cli.err;

        EXPECT_EQ(window.Outcome(), c.outcome) << window.Log();
        EXPECT_EQ(report["outcome"], InfoOf(window.Outcome()).name) << cli.err;
        EXPECT_EQ(report["exit_code"], ExitCodeOf(c.outcome));
        // The same sentence, but for the port each face's device listened on.
        std::string windowText = window.FailureText();
        const size_t at = windowText.find(windowPort);
        if (at != std::string::npos) {
            windowText.replace(at, windowPort.size(), cliPort);
        }
        EXPECT_EQ(report["message"], windowText);
        for (const char* name : {"window", "cli"}) {
            const std::string trace = ReadFile(In(std::string(name) + ".sim-err"));
            EXPECT_EQ(Contains(trace, RUN_FRAME), c.outcome == Outcome::Success) << name;
        }
    }
}

// A port that will not open is said once, in one sentence, by every face: the controller gives
// the window one box and one result with it, the command line prints it once as its error line
// and as the report's message.
TEST_F(TwoFaces, OpenFailureIsOneSentenceInEveryFace) {
    const std::string missing = "/dev/velkor-no-such-port";
    CFakeView window;
    CNotifyQueue queue;
    COperationController controller(window, queue);
    window.Watch(&controller);
    ChannelTarget target;
    target.kind = CHANNEL_SERIAL;
    target.serialPath = missing;
    EXPECT_FALSE(controller.Connect(target));
    ASSERT_EQ(window.results.size(), 1u);
    const std::string sentence = window.results[0].text;
    EXPECT_EQ(sentence, "Cannot open " + missing + ": No such file or directory");
    EXPECT_EQ(window.results[0].outcome, Outcome::CannotOpen);
    EXPECT_EQ(window.boxes, (std::vector<std::string>{"Not able to open com port!: " + sentence}));
    EXPECT_TRUE(window.problems.empty());

    const RunResult plain = Velkor({"flash", SAMPLE, "--port", missing});
    EXPECT_EQ(plain.code, ExitCodeOf(Outcome::CannotOpen));
    EXPECT_NE(plain.err.find(sentence), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find(sentence), plain.err.rfind(sentence)) << plain.err;
    EXPECT_EQ(plain.out.find("Cannot open"), std::string::npos) << plain.out;
    const RunResult json = Velkor({"flash", SAMPLE, "--port", missing, "--json"});
    const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << json.out << json.err;
    EXPECT_EQ(report["message"], sentence);
    EXPECT_EQ(report["outcome"], InfoOf(Outcome::CannotOpen).name);
}

}  // namespace
