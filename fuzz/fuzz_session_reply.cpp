// A link session stepped by hand on a fake clock (no channel), with a request armed, fed
// arbitrary reply bytes, including acknowledgements of programming batches with a small hex
// file open.
//
// Input: byte 0 chooses the mode and the first request, byte 1 its tries and time-out. In raw
// mode the rest arrives as chunks of up to 245 bytes (what one channel read delivers). In framed
// mode the rest is a list of items: a header byte either asks for a new request (high bit set:
// code, tries) or gives a payload length, and the payload that follows is sent as a frame with
// a correct CRC (or, with bit 6 set, a broken one).
//
// With bit 5 of byte 0 set, the rest drives a programming run against a device model instead
// (CDeviceModelRun below): late and duplicated answers across resends.
//
// Checks: no crash, no leak (the session lives for one input); every report well formed
// (responses only to the request in the slot, never shorter than their code's layout, carrying
// the data and the CRC of their frame; time-outs with codes 1 to 4); every frame written is a
// good frame of at most 497 payload bytes whose code is that of the request; the slot's
// counters stay in range; a request that has not gone out yet is never ended or replaced by a
// reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/crc16.h"
#include "link/loader_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frames.h"
#include "tests/support/hex_builder.h"
#include "tests/support/recording_notify.h"
#include "tests/support/session_probe.h"

namespace {

constexpr size_t CHUNK_LIMIT = RECEIVE_CAPACITY;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Three batches' worth of records, one of them long, judged once per process.
const std::shared_ptr<const CFirmwareFile>& HexFile() {
    static const std::shared_ptr<const CFirmwareFile> file = [] {
        auto snapshot = std::make_shared<HexSnapshot>();
        snapshot->path = "session.hex";
        std::string text = LinearAddressLine(0x1D00);
        for (int r = 0; r < 24; ++r) {
            std::vector<uint8_t> data(r == 5 ? 200 : 16);
            for (size_t i = 0; i < data.size(); ++i) {
                data[i] = static_cast<uint8_t>(r * 31 + i * 7);
            }
            text += HexRecordLine(0, static_cast<uint16_t>(r * 256), data);
        }
        snapshot->text = text + EofLine();
        const FileVerdict verdict = JudgeHexSnapshot(snapshot);
        Check(verdict.Usable());
        return verdict.file;
    }();
    return file;
}

class CCheckingNotify final : public ILoaderNotify {
  public:
    explicit CCheckingNotify(const CLoaderSession& session) : m_session(session) {}

    void Post(LoaderNotice notice) override {
        switch (notice.kind) {
            case NoticeKind::Response:
                CheckResponse(notice.code, notice.reply);
                break;
            case NoticeKind::Timeout:
                // A request that ran out of tries, or a run request that was not written.
                Check(notice.code >= CMD_VERSION && notice.code <= CMD_RUN);
                break;
            case NoticeKind::RunRequestWritten:
                Check(notice.code == CMD_RUN);
                break;
        }
        ++m_reports;
    }
    size_t m_reports = 0;

  private:
    void CheckResponse(uint8_t code, const std::vector<uint8_t>& reply) {
        Check(code >= CMD_VERSION && code <= CMD_VERIFY);
        // Only a reply to the request in the slot is reported, and only a whole one.
        Check(code == m_session.PendingCode());
        Check(reply.size() >= 2u + ReplyDataBytes(code));
        // The copy is the frame's content after the code: data, then the CRC of code and data.
        std::vector<uint8_t> content;
        content.push_back(code);
        content.insert(content.end(), reply.begin(), reply.end() - 2);
        const uint16_t crc = ComputeCrc16(content.data(), static_cast<uint32_t>(content.size()));
        Check(reply[reply.size() - 2] == (crc & 0xFF));
        Check(reply[reply.size() - 1] == (crc >> 8));
    }

    const CLoaderSession& m_session;
};

class CFuzzLink {
  public:
    explicit CFuzzLink(bool withFile)
        : m_session(&m_clock), m_probe(m_session), m_notify(m_session) {
        m_session.OpenChannel(NoChannel(), 0);
        m_probe.SetNotify(&m_notify);
        m_session.SetFrameTrace([this](bool outgoing, const uint8_t* bytes, size_t count) {
            if (outgoing) {
                CheckWrittenFrame(bytes, count);
            }
        });
        if (withFile) {
            m_session.SetHexFile(HexFile());
        }
    }

    void Request(uint8_t code, uint16_t tries, uint16_t timeoutMs) {
        m_session.BuildRequest(code, tries, timeoutMs);
        CheckSlot();
    }

    // One worker round with `count` bytes arriving.
    void Round(const uint8_t* bytes, size_t count) {
        m_clock.Advance(5);
        if (count > 0) {
            m_probe.Feed(bytes, static_cast<uint16_t>(count));
        }
        // A request armed but not yet written cannot have been answered: whatever arrives, it
        // must still be in the slot, untouched, for the transmit step.
        const uint16_t triesBefore = m_probe.TriesLeft();
        const bool unsent = triesBefore > 0 && m_probe.SendState() == SendIdle;
        const std::vector<uint8_t> frameBefore = m_probe.SendBuffer();
        m_probe.ReceiveStep();
        if (unsent) {
            Check(m_probe.TriesLeft() == triesBefore);
            Check(m_probe.SendBuffer() == frameBefore);
        }
        m_probe.TransmitStep();
        m_clock.SleepMs(1);
        CheckSlot();
    }

    // Runs until the slot is empty and nothing waits to be reported, at most `rounds` rounds.
    void Settle(int rounds) {
        for (int i = 0; i < rounds; ++i) {
            if (m_probe.TriesLeft() == 0 && m_probe.SendState() == SendIdle &&
                !m_probe.TimedOut()) {
                return;
            }
            Round(nullptr, 0);
        }
    }

    uint16_t TriesLeft() const { return m_probe.TriesLeft(); }

  private:
    void CheckSlot() {
        Check(m_probe.ReceivedLength() <= RX_CONTENT_LIMIT);
        Check(m_probe.TriesLeft() <= m_probe.TriesTotal());
        Check(m_probe.SendBuffer().size() <= TX_BUFFER_SIZE);
        const uint32_t state = m_probe.SendState();
        Check(state == SendIdle || state == SendAwaitingReply);
    }

    // Unstuffs a written frame by the wire rules and checks its CRC, its code and its size.
    void CheckWrittenFrame(const uint8_t* bytes, size_t count) {
        // A build that fails empties the slot, so nothing is ever written without a frame.
        Check(count >= 5 && count <= MaxFrameBytes(MAX_SAFE_PAYLOAD));
        Check(bytes[0] == FRAME_SOH && bytes[count - 1] == FRAME_EOT);
        std::vector<uint8_t> content;
        for (size_t i = 1; i + 1 < count; ++i) {
            uint8_t byte = bytes[i];
            Check(byte != FRAME_SOH && byte != FRAME_EOT);
            if (byte == FRAME_DLE) {
                Check(i + 2 < count);
                byte = bytes[++i];
                Check(byte == FRAME_SOH || byte == FRAME_EOT || byte == FRAME_DLE);
            }
            content.push_back(byte);
        }
        Check(content.size() >= 3 && content.size() - 2 <= MAX_SAFE_PAYLOAD);
        const size_t n = content.size() - 2;
        const uint16_t crc = ComputeCrc16(content.data(), static_cast<uint32_t>(n));
        Check(content[n] == (crc & 0xFF) && content[n + 1] == (crc >> 8));
        Check(content[0] == m_session.PendingCode());
    }

    CFakeClock m_clock{1000};
    CLoaderSession m_session;
    CLoaderSessionProbe m_probe;
    CCheckingNotify m_notify;
};

uint8_t RequestCode(uint8_t selector) {
    // Mostly programming, the run that chains batches; every other code, valid or not, too.
    static constexpr uint8_t CODES[8] = {CMD_PROGRAM, CMD_PROGRAM, CMD_PROGRAM, CMD_VERSION,
                                         CMD_ERASE,   CMD_VERIFY,  CMD_RUN,     0};
    return CODES[selector & 7];
}

void RunRaw(CFuzzLink& link, const uint8_t* data, size_t size) {
    uint32_t seed = static_cast<uint32_t>(size);
    size_t position = 0;
    while (position < size) {
        seed = seed * 1103515245u + 12345u;
        const size_t want = 1 + ((seed >> 16) % CHUNK_LIMIT);
        const size_t chunk = want < size - position ? want : size - position;
        link.Round(data + position, chunk);
        position += chunk;
        for (uint32_t idle = (seed >> 8) & 3; idle > 0; --idle) {
            link.Round(nullptr, 0);
        }
    }
}

void RunFramed(CFuzzLink& link, const uint8_t* data, size_t size) {
    size_t position = 0;
    while (position < size) {
        const uint8_t header = data[position++];
        if ((header & 0x80) != 0) {
            link.Request(RequestCode(header), static_cast<uint16_t>(1 + ((header >> 3) & 3)),
                         static_cast<uint16_t>(10 + ((header >> 5) & 3) * 10));
            continue;
        }
        const size_t length = header & 0x3F;
        if (length == 0) {
            link.Round(nullptr, 0);
            continue;
        }
        std::vector<uint8_t> content(data + position, data + std::min(size, position + length));
        position += content.size();
        const uint16_t crc = ComputeCrc16(content.data(), static_cast<uint32_t>(content.size()));
        content.push_back(static_cast<uint8_t>(crc & 0xFF));
        content.push_back(static_cast<uint8_t>((crc >> 8) ^ ((header & 0x40) != 0 ? 0x5A : 0)));
        std::vector<uint8_t> frame(2 * content.size() + 2);
        frame.resize(StuffFrame(content.data(), content.size(), frame.data()));
        link.Round(frame.data(), frame.size());
    }
}

// A programming run against a device model whose line loses requests and delays replies, each
// copy of a batch meeting its own fate, as the input says: a copy is lost, or received and
// answered after a delay of up to about two of its time-outs (late, so that it is sent again,
// and the answers to several copies of one batch are all in flight). The property: a run reported
// finished sent every batch to the device, and every answer the session took for a batch was
// the device's answer to that batch.
class CDeviceModelRun {
    static constexpr uint32_t READ_WAIT_MS = 5;
    static constexpr uint32_t ROUND_MS = 11;

  public:
    CDeviceModelRun(const uint8_t* data, size_t size)
        : m_session(&m_clock), m_probe(m_session), m_data(data), m_size(size) {
        m_session.OpenChannel(NoChannel(), 0);
        m_probe.SetNotify(&m_notify);
        m_session.SetFrameTrace([this](bool outgoing, const uint8_t* bytes, size_t count) {
            if (outgoing) {
                OnWrite(std::vector<uint8_t>(bytes, bytes + count));
            }
        });
        m_session.SetHexFile(HexFile());
    }

    void Run() {
        m_timeoutMs = static_cast<uint16_t>(40 + Next() % 40);
        m_session.BuildRequest(CMD_PROGRAM, 3, m_timeoutMs);
        for (int round = 0; round < 20000 && !Finished(); ++round) {
            m_clock.Advance(5);
            std::vector<uint8_t> arriving;
            size_t tag = 0;
            // What falls due during the channel read's wait comes in with it.
            if (!m_inFlight.empty() && m_inFlight.front().due <= m_clock.NowMs() + READ_WAIT_MS) {
                arriving = ReplyFrame({CMD_PROGRAM});
                tag = m_inFlight.front().batch;
                m_inFlight.erase(m_inFlight.begin());
            }
            const size_t batchBefore = m_current;
            const size_t reportsBefore = m_notify.Entries().size();
            const std::vector<uint8_t> frameBefore = m_probe.SendBuffer();
            if (!arriving.empty()) {
                m_probe.Feed(arriving.data(), static_cast<uint16_t>(arriving.size()));
            }
            m_probe.ReceiveStep();
            const bool finished =
                m_notify.Entries().size() > reportsBefore && m_notify.Entries().back().kind == 'R';
            const bool moved = m_probe.SendBuffer() != frameBefore || finished;
            if (!arriving.empty() && moved) {
                // The reply was taken as the answer to the batch that was out: it must be the
                // device's answer to that very batch.
                Check(tag == batchBefore);
                m_acknowledged.insert(batchBefore);
            }
            m_probe.TransmitStep();
            m_clock.SleepMs(1);
        }
        if (Finished() && m_notify.Entries().back().kind == 'R') {
            // Finished: every batch went out, reached the device and was answered.
            Check(m_acknowledged.size() == m_batches.size());
            for (size_t batch = 0; batch < m_batches.size(); ++batch) {
                Check(m_received.count(batch) == 1);
            }
        }
    }

  private:
    struct InFlight {
        uint32_t due;
        size_t batch;
    };

    bool Finished() const { return !m_notify.Entries().empty(); }

    uint8_t Next() { return m_position < m_size ? m_data[m_position++] : 0; }

    void OnWrite(std::vector<uint8_t> frame) {
        auto known = std::find(m_batches.begin(), m_batches.end(), frame);
        m_current = static_cast<size_t>(known - m_batches.begin());
        if (known == m_batches.end()) {
            m_batches.push_back(std::move(frame));
        }
        const uint8_t fate = Next();
        if ((fate & 0x80) != 0) {
            return;  // lost on the way in
        }
        m_received.insert(m_current);

        // Up to two time-outs late, less two worker rounds (11 ms each here): a reply queued
        // behind another comes in a round later.
        const uint32_t delay = (fate & 0x7F) * (2u * m_timeoutMs - 2 * ROUND_MS) / 0x7F;
        InFlight reply{m_clock.NowMs() + delay, m_current};
        auto at = std::find_if(m_inFlight.begin(), m_inFlight.end(),
                               [&](const InFlight& other) { return other.due > reply.due; });
        m_inFlight.insert(at, reply);
    }

    CFakeClock m_clock{1000};
    CLoaderSession m_session;
    CLoaderSessionProbe m_probe;
    CRecordingNotify m_notify;
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
    uint16_t m_timeoutMs = 20;
    std::vector<std::vector<uint8_t>> m_batches;  // each batch's frame, in the order sent
    size_t m_current = 0;                         // the batch written last
    std::set<size_t> m_received;                  // batches the device received
    std::set<size_t> m_acknowledged;              // batches the session took an answer for
    std::vector<InFlight> m_inFlight;             // replies on their way, by due time
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t mode = data[0];
    const uint8_t timing = data[1];
    data += 2;
    size -= 2;

    if ((mode & 0x20) != 0) {
        CDeviceModelRun run(data, size);
        run.Run();
        return 0;
    }
    const bool framed = (mode & 0x08) != 0;
    const bool withFile = (mode & 0x10) == 0;
    CFuzzLink link(withFile);
    link.Request(RequestCode(mode), static_cast<uint16_t>(1 + (timing & 3)),
                 static_cast<uint16_t>(10 + (timing >> 2)));
    link.Round(nullptr, 0);  // the first write
    if (framed) {
        RunFramed(link, data, size);
    } else {
        RunRaw(link, data, size);
    }
    // Whatever is armed ends, by reply or by running out of tries, in bounded time.
    link.Settle(4 * (10 + 63) + 100);
    Check(link.TriesLeft() == 0);
    return 0;
}
