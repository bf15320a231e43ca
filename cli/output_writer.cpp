/*
 * Callers append text to a queue under one lock, and a detached thread takes it off chunk by chunk
 * and writes it with the lock released, so a blocked write does not hold up a caller. The byte
 * count of the queue decides whether droppable text is refused. Nothing joins the thread, so Drain
 * has to run before the process ends or text still queued is lost.
 */
#include "cli/output_writer.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cli/console.h"

namespace output {
namespace {

using Clock = std::chrono::steady_clock;

class CWriter {
  public:
    CWriter() {
        std::thread([this] { Run(); }).detach();
    }

    void Post(int fd, std::string text, bool keep) {
        std::lock_guard<std::mutex> lock(m_lock);
        // Kept text passes the bound but still counts towards it. With 1048570 bytes queued, a
        // droppable line of 6 bytes still fits and one of 7 is dropped.
        if (!keep && m_queuedBytes + text.size() > QUEUE_LIMIT_BYTES) {
            ++m_dropped;
            ++m_droppedUnsaid;
            return;
        }
        m_queuedBytes += text.size();
        m_queue.push_back({fd, std::move(text)});
        m_wake.notify_all();
    }

    bool Drain() {
        std::unique_lock<std::mutex> lock(m_lock);
        uint64_t seen = m_writtenChunks;
        Clock::time_point lastProgress = Clock::now();
        // The chunk being written has already left the queue, so an empty queue alone does not
        // mean that all is written.
        while (!m_queue.empty() || m_bWriting) {
            // Each finished chunk restarts the limit, so draining a long queue may take longer
            // than STALL_LIMIT in all.
            if (m_writtenChunks != seen) {
                seen = m_writtenChunks;
                lastProgress = Clock::now();
            }
            if (Clock::now() - lastProgress >= STALL_LIMIT) {
                return false;
            }
            // A stalled write notifies nobody; the timeout is what brings the loop back to the
            // check above.
            m_idle.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

    size_t Dropped() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_dropped;
    }

  private:
    struct Chunk {
        int fd;
        std::string text;
    };

    void Run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_queue.empty(); });
            Chunk chunk = std::move(m_queue.front());
            m_queue.pop_front();
            m_queuedBytes -= chunk.text.size();
            if (m_queue.empty() && m_droppedUnsaid > 0) {
                // Said once the reader takes lines again, where the dropped ones would have been.
                m_queue.push_back(
                    {STDERR_FILENO, "velkor: " + std::to_string(m_droppedUnsaid) +
                                        " lines of output dropped: their reader stalled\n"});
                m_queuedBytes += m_queue.back().text.size();
                m_droppedUnsaid = 0;
            }
            m_bWriting = true;
            lock.unlock();
            WriteAll(chunk.fd, chunk.text);
            lock.lock();
            m_bWriting = false;
            ++m_writtenChunks;
            m_idle.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Chunk> m_queue;
    size_t m_queuedBytes = 0;
    size_t m_dropped = 0;
    size_t m_droppedUnsaid = 0;
    uint64_t m_writtenChunks = 0;
    bool m_bWriting = false;
};

// Made on first use and never destroyed: its thread may be blocked in a write when the process
// ends, and ending the process ends it.
CWriter& Writer() {
    static CWriter* const s_writer = new CWriter();
    return *s_writer;
}

}  // namespace

void Post(int fd, std::string text, bool keep) {
    Writer().Post(fd, std::move(text), keep);
}

bool Drain() {
    return Writer().Drain();
}

size_t Dropped() {
    return Writer().Dropped();
}

}  // namespace output
