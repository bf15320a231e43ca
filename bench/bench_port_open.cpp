// What a serial open costs with the look for other programs holding the port, and without it:
// the look walks every process's open descriptors, so it grows with the processes running.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "channels/serial_channel.h"
#include "diagnostics/port_holders.h"
#include "link/channel_target.h"

namespace {

// A pseudo-terminal that stands for the port, its master held here for the run.
class Pty {
  public:
    Pty() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0) {
            m_path = ptsname(m_master);
        }
    }
    ~Pty() {
        if (m_master >= 0) {
            close(m_master);
        }
    }
    const std::string& Path() const { return m_path; }

  private:
    int m_master = -1;
    std::string m_path;
};

void BM_FindHoldersOfOnePort(benchmark::State& state) {
    Pty pty;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FindNodeHolders({pty.Path()}));
    }
}
BENCHMARK(BM_FindHoldersOfOnePort)->Unit(benchmark::kMicrosecond);

// Arg 1: the open looks for holders first (what every open does); 0: it does not (--force).
void BM_SerialOpenClose(benchmark::State& state) {
    Pty pty;
    CSerialChannel channel;
    const HeldPort held = state.range(0) != 0 ? HeldPort::Refuse : HeldPort::Open;
    for (auto _ : state) {
        if (!channel.OpenPath(pty.Path(), DEFAULT_BAUD_INDEX, held)) {
            state.SkipWithError("the pseudo-terminal did not open");
            break;
        }
        channel.Close();
    }
}
BENCHMARK(BM_SerialOpenClose)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
