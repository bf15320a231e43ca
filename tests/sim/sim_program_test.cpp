/*
 * Starts the simulator as a real child process and checks it from outside: its printed port, its
 * UDP replies, its exit status and the two files it leaves behind. The order matters throughout.
 * The port must be read from the child's stdout before a packet can be sent, and the flash dump
 * and statistics are read only after the child has been reaped.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "link/commands.h"
#include "sim_test_util.h"

using namespace simtest;

namespace {

constexpr int WAIT_MS = 5000;

// Reads the child's first stdout line, waiting at most WAIT_MS.
std::string FirstLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        // Polling in 50 ms slices lets the loop recheck its deadline while the child is silent.
        if (poll(&entry, 1, 50) <= 0) {
            continue;
        }
        char c = 0;
        // End of file ends the line just as a newline does, so a child that dies early yields what
        // it had printed, possibly nothing.
        if (read(fd, &c, 1) != 1 || c == '\n') {
            break;
        }
        line += c;
    }
    return line;
}

// Waits at most WAIT_MS for the child; kills it when it does not end. Returns its wait status.
int Reap(pid_t pid) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    // WIFEXITED is false for -1, so a child that had to be killed fails the caller's check.
    return -1;
}

TEST(SimProgram, ServesUdpEndsOnSigtermAndDumpsItsFlashAndStats) {
    // The process id keeps test runs going on at the same time from sharing files.
    const std::string stem =
        std::string(VELKOR_BINARY_DIR) + "/sim_program_test_" + std::to_string(getpid());
    const std::string dump = stem + ".bin";
    const std::string stats = stem + ".err";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const int err = open(stats.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The duplicate does not inherit close-on-exec, so stderr stays open in the new program
        // while `err` itself closes.
        dup2(err, STDERR_FILENO);
        execl(VELKOR_SIM_PROGRAM, "velkor-sim", "--udp", "0", "--dump-flash", dump.c_str(),
              "--stats", static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit keeps the forked copy from running on into the test
        // runner.
        _exit(127);
    }
    // While the parent held this end open, the child's death would not show as end of file in
    // FirstLine.
    close(out[1]);
    const std::string portLine = FirstLine(out[0]);
    close(out[0]);
    const int port = std::atoi(portLine.c_str());
    ASSERT_GT(port, 0) << "first line: '" << portLine << "'";

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Erased and programmed without an end-of-file record: the run request comes too early. The
    // run request has no answer; the version request after a second wake shows it was taken.
    const Bytes wake(std::begin(WAKE_STRING), std::end(WAKE_STRING));
    const Bytes program = Frame(ProgramPayload({LinearAddress(0x1D00), Record(0, 0x0002, {0xC3})}));
    for (const Bytes& packet :
         {wake, Frame({CMD_ERASE}), program, Frame({CMD_RUN}), wake, Frame({CMD_VERSION})}) {
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
    }
    std::vector<Bytes> replies;
    pollfd entry{fd, POLLIN, 0};
    while (replies.size() < 3 && poll(&entry, 1, WAIT_MS) > 0) {
        Bytes reply(64);
        // A failed recv returns -1; clamping it to 0 avoids a huge size after the cast.
        reply.resize(
            static_cast<size_t>(std::max<ssize_t>(recv(fd, reply.data(), reply.size(), 0), 0)));
        replies.push_back(DecodeReply(reply));
    }
    close(fd);
    EXPECT_EQ(replies, (std::vector<Bytes>{{CMD_ERASE}, {CMD_PROGRAM}, {CMD_VERSION, 1, 0}}));

    kill(pid, SIGTERM);
    const int status = Reap(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::ifstream file(dump, std::ios::binary);
    const std::string flash((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::remove(dump.c_str());
    ASSERT_EQ(flash.size(), 0x500000u);
    // Upper address 0x1D00 with offset 0x0002 gives 0x1D000002, which lands at index 2 of the
    // dump; index 3 was erased but not programmed.
    EXPECT_EQ(static_cast<uint8_t>(flash[2]), 0xC3);
    EXPECT_EQ(static_cast<uint8_t>(flash[3]), 0xFF);

    std::ifstream statsFile(stats);
    std::string statsLine;
    std::getline(statsFile, statsLine);
    std::remove(stats.c_str());
    // Erase, program, run and version make four frames; the two wakes do not count. The trailing
    // comma stops 1 from matching 10.
    EXPECT_NE(statsLine.find(" frames 4, erases 1,"), std::string::npos) << statsLine;
    EXPECT_NE(statsLine.find(" runs 1, runs on a partly programmed flash 1"), std::string::npos)
        << statsLine;
}

}  // namespace
