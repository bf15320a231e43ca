#pragma once

// The command line end to end: `velkor` and `velkor-sim` as separate processes, over a
// pseudo-terminal and over UDP on 127.0.0.1, judged by exit codes, output and the simulated
// device's flash afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/reference_image.h"

inline const std::string VELKOR = std::string(VELKOR_BINARY_DIR) + "/cli/velkor";
inline const std::string SIM = std::string(VELKOR_BINARY_DIR) + "/sim/velkor-sim";
inline const std::string SAMPLE = std::string(VELKOR_SOURCE_DIR) + "/res/sample_firmware.hex";
// The sample's verification range and CRC, worked out apart from the tool: srec_cat filled the
// range with 0xFF and a bitwise CRC-16/XMODEM went over it.
constexpr uint32_t SAMPLE_START = 0x9D000000;
constexpr uint32_t SAMPLE_LENGTH = 6144;
constexpr uint16_t SAMPLE_CRC = 0x3835;

constexpr int RUN_LIMIT_MS = 60000;
constexpr int START_LIMIT_MS = 10000;

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// True when `expected` appear in `lines` in this order (others may come between).
inline bool InOrder(const std::vector<std::string>& lines,
                    const std::vector<std::string>& expected) {
    auto at = lines.begin();
    for (const std::string& wanted : expected) {
        at = std::find(at, lines.end(), wanted);
        if (at == lines.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline const std::vector<std::string> SUCCESSFUL_FLASH = {"Hex file loaded successfully",
                                                          "Device connected",
                                                          "Flash Erased",
                                                          "Programming...",
                                                          "Programming completed",
                                                          "Verification successfull",
                                                          "Running application",
                                                          "Device disconnected"};

enum class Via { Pty, Udp };

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velkor-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // velkor takes defaults only from what a test sets: its config file would be here.
        setenv("XDG_CONFIG_HOME", In("config").c_str(), 1);
        for (const char* name :
             {"VELKOR_PORT", "VELKOR_UDP", "VELKOR_HID", "VELKOR_BAUD", "VELKOR_TIMEOUT"}) {
            unsetenv(name);
        }
    }
    void TearDown() override {
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }

    std::string In(const std::string& leaf) const { return m_folder + "/" + leaf; }

    // Starts a simulated device; returns the velkor options that reach it (empty on failure).
    std::vector<std::string> StartSim(CChild& sim, Via via, const std::string& name,
                                      std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {SIM};
        if (via == Via::Pty) {
            argv.push_back("--pty");
        } else {
            argv.insert(argv.end(), {"--udp", "0"});
        }
        argv.insert(argv.end(), {"--dump-flash", In(name + ".flash")});
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string first;
        if (!sim.Start(argv, "", In(name + ".sim-err")) || !sim.FirstLine(first, START_LIMIT_MS)) {
            return {};
        }
        if (via == Via::Pty) {
            return {"--port", first};
        }
        return {"--udp", "127.0.0.1:" + first};
    }

    // Ends a simulated device (it writes its flash dump as it goes); its exit code.
    static int StopSim(CChild& sim) {
        sim.Signal(SIGTERM);
        return sim.Wait(START_LIMIT_MS);
    }

    RunResult Velkor(const std::vector<std::string>& arguments, int limitMs = RUN_LIMIT_MS) {
        const std::string tag = std::to_string(m_runs++);
        CChild velkor;
        std::vector<std::string> argv = {VELKOR};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunResult result;
        if (!velkor.Start(argv, In(tag + ".out"), In(tag + ".err"))) {
            return result;
        }
        result.code = velkor.Wait(limitMs);
        result.out = ReadFile(In(tag + ".out"));
        result.err = ReadFile(In(tag + ".err"));
        return result;
    }

    // Checks that the simulated device `name` holds exactly the sample file.
    void ExpectFlashHoldsSample(const std::string& name) {
        const auto expected = reference::ExpectedFlash(ReadFile(SAMPLE));
        ASSERT_TRUE(expected.has_value());
        const std::string flash = ReadFile(In(name + ".flash"));
        ASSERT_EQ(flash.size(), expected->size()) << ReadFile(In(name + ".sim-err"));
        const auto mismatch = std::mismatch(flash.begin(), flash.end(),
                                            reinterpret_cast<const char*>(expected->data()));
        EXPECT_EQ(mismatch.first, flash.end())
            << "flash differs from the file at 0x" << std::hex
            << reference::FLASH_PHYSICAL_BASE + (mismatch.first - flash.begin());
    }

    static std::vector<std::string> Join(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    std::string m_folder;
    int m_runs = 0;
};
