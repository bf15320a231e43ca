#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// Everything the command line writes goes through one writer thread, so that no thread that
// matters (the link's worker with its trace, the main loop with its log, its time limit and its
// signals) ever waits on a reader that stopped reading: when what waits to be written passes a
// bound, log, trace and progress lines are dropped, and a note then says how many. Results and
// errors are always kept. Thread-safe; one writer for the process.
namespace output {

// What may wait to be written before lines are dropped.
constexpr size_t QUEUE_LIMIT_BYTES = 1 << 20;
// How long the last writes may stand still before the process gives up on them.
constexpr std::chrono::seconds STALL_LIMIT{2};

// Queues `text` for `fd`. `keep`: never dropped (results, errors).
void Post(int fd, std::string text, bool keep);

// Waits until everything queued was written, or the reader took nothing for STALL_LIMIT.
// True when all was written.
bool Drain();

// Lines dropped so far.
size_t Dropped();

}  // namespace output
