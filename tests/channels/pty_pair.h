#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A pseudo-terminal pair: the channel opens the slave by path, the test plays the device on the
// master. The test also holds the slave open (as the simulator does, keeping the terminal alive) to
// look at its line settings.
class CPtyPair {
  public:
    CPtyPair() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            return;
        }
        char name[128];
        if (ptsname_r(m_master, name, sizeof name) != 0) {
            return;
        }
        m_slavePath = name;
        m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~CPtyPair() {
        CloseMaster();
        if (m_slave >= 0) {
            close(m_slave);
        }
    }
    CPtyPair(const CPtyPair&) = delete;
    CPtyPair& operator=(const CPtyPair&) = delete;

    bool Ok() const { return m_master >= 0 && m_slave >= 0; }
    const std::string& SlavePath() const { return m_slavePath; }
    int SlaveFd() const { return m_slave; }
    void CloseMaster() {
        if (m_master >= 0) {
            close(m_master);
            m_master = -1;
        }
    }

    bool WriteMaster(const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = write(m_master, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else {
                pollfd p{m_master, POLLOUT, 0};
                poll(&p, 1, 50);
            }
        }
        return sent == bytes.size();
    }

    // Reads from the master until `count` bytes came or 2 s passed.
    std::vector<uint8_t> ReadMaster(size_t count) {
        std::vector<uint8_t> bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            uint8_t chunk[512];
            ssize_t n = read(m_master, chunk, sizeof chunk);
            if (n > 0) {
                bytes.insert(bytes.end(), chunk, chunk + n);
            }
        }
        return bytes;
    }

  private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};
