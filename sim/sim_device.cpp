/*
 * Plays the device's side of the firmware link. Receive scans incoming bytes for the wake string
 * in application mode or decodes them into frames in bootloader mode; HandleFrame carries out each
 * request on the simulated flash, and SendReply applies the configured faults and queues the
 * answer with the time it falls due. A transport collects answers with TakeReply. The calls from
 * outside take m_mutex, while the helpers behind Receive, and the trace sink, run with it already
 * held and must not call back into those.
 */
#include "sim/sim_device.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "link/commands.h"
#include "link/crc16.h"
#include "link/frame_codec.h"

namespace {

constexpr size_t VERIFY_PAYLOAD_BYTES = 11;  // code, start LE32, length LE32, CRC LE16
constexpr uint64_t BITS_PER_BYTE = 10;       // start bit, 8 data bits, stop bit

// Built byte by byte, so it works at any alignment and on any host: 00 00 00 1D gives 0x1D000000.
uint32_t ReadLe32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The length is compared first, so memcmp never reads past the payload.
bool IsFramedWake(const uint8_t* payload, size_t bytes) {
    return bytes == sizeof(WAKE_STRING) && std::memcmp(payload, WAKE_STRING, bytes) == 0;
}

}  // namespace

// The random faults repeat for the same seed and the same sequence of draws. Adding, removing or
// reordering a draw therefore changes the faults that follow it.
CSimDevice::CSimDevice(const SimConfig& config)
    : m_config(config),
      m_mode(config.startInBootloader ? SimMode::Bootloader : SimMode::Application),
      m_random(config.faults.seed) {
    m_flash.SetCheckChecksums(config.checkRecordChecksums);
}

void CSimDevice::Receive(const uint8_t* bytes, size_t count, uint64_t replyTag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A device that has disappeared ignores its input, which is then neither counted nor traced.
    if (m_bGone || count == 0) {
        return;
    }
    m_counters.bytesIn += count;
    if (m_trace) {
        m_trace(true, bytes, count);
    }
    if (m_mode == SimMode::Application) {
        ReceiveInApplication(bytes, count, replyTag);
    } else {
        ReceiveInBootloader(bytes, count, replyTag);
    }
}

// The match position lives in m_wakeMatched, so a wake string split over several chunks is still
// found.
void CSimDevice::ReceiveInApplication(const uint8_t* bytes, size_t count, uint64_t replyTag) {
    for (size_t i = 0; i < count; ++i) {
        // The application looks for the wake string anywhere in what it receives.
        if (bytes[i] == WAKE_STRING[m_wakeMatched]) {
            ++m_wakeMatched;
        } else {
            // The byte that breaks a match may itself be the first of a new one.
            m_wakeMatched = (bytes[i] == WAKE_STRING[0]) ? 1 : 0;
        }
        if (m_wakeMatched == sizeof(WAKE_STRING)) {
            ++m_counters.wakes;
            EnterBootloader();
            // What follows the wake string in the same chunk already belongs to the bootloader;
            // the rest may be empty.
            ReceiveInBootloader(bytes + i + 1, count - i - 1, replyTag);
            return;
        }
    }
}

// Clears the decoder, the flash's address state and the byte count, so that nothing left from an
// earlier bootloader session reaches the first new frame.
void CSimDevice::EnterBootloader() {
    m_mode = SimMode::Bootloader;
    m_wakeMatched = 0;
    m_decoder.Reset();
    m_flash.ResetAddress();
    m_requestWireBytes = 0;
}

void CSimDevice::ReceiveInBootloader(const uint8_t* bytes, size_t count, uint64_t replyTag) {
    // Every byte of the chunk is decoded: a frame that ends mid-chunk is handled and the rest of
    // the chunk goes on into the next frame.
    size_t offset = 0;
    // Checked again after each frame, because HandleFrame can start the application or make the
    // device disappear.
    while (offset < count && m_mode == SimMode::Bootloader && !m_bGone) {
        const size_t consumed = m_decoder.Feed(bytes + offset, count - offset);
        offset += consumed;
        // Counts bytes as they came over the line, before decoding, for the baud-rate delay in
        // SendReply.
        m_requestWireBytes += consumed;
        if (m_decoder.FrameReady()) {
            // Copied before TakeFrame, so that handling the request does not depend on the
            // decoder's buffer.
            const std::vector<uint8_t> payload(m_decoder.Payload(),
                                               m_decoder.Payload() + m_decoder.PayloadBytes());
            m_decoder.TakeFrame();
            if (!RequestLostOnTheWay()) {
                HandleFrame(payload.data(), payload.size(), replyTag);
            }
            m_requestWireBytes = 0;
        }
    }
    // After a run request the rest of the chunk goes to the application, which may find a new wake
    // string in it. The two functions can call each other this way, but each time with fewer
    // bytes, so it ends.
    if (offset < count && m_mode == SimMode::Application) {
        ReceiveInApplication(bytes + offset, count - offset, replyTag);
    }
}

bool CSimDevice::RequestLostOnTheWay() {
    // Decided once the whole frame is in, so that each try of a request meets the fault once,
    // however the transport split its bytes. A damaged frame fails the device's CRC check and
    // is ignored exactly like a lost one; the two are told apart only in the counters.
    const SimFaults& faults = m_config.faults;
    // The number of this frame, counted from 1 and including lost ones. After two handled and one
    // dropped frame this is 4, so a requestDropEvery of 4 drops it.
    const uint64_t arrived =
        m_counters.frames + m_counters.requestsDropped + m_counters.requestsCorrupted + 1;
    const bool dropNth = faults.requestDropEvery != 0 && arrived % faults.requestDropEvery == 0;
    const bool dropThis = faults.loseRequest != 0 && arrived == faults.loseRequest;
    // A frame dropped by its number draws no random value here, because the condition stops early.
    if (dropNth || dropThis || Chance(faults.requestDropRate)) {
        ++m_counters.requestsDropped;
        return true;
    }
    if (Chance(faults.requestCorruptRate)) {
        ++m_counters.requestsCorrupted;
        return true;
    }
    return false;
}

// Needs at least one byte, since the first is read as the request code.
void CSimDevice::HandleFrame(const uint8_t* payload, size_t bytes, uint64_t replyTag) {
    const uint8_t code = payload[0];
    ++m_counters.frames;
    ++m_counters.framesByCode[code];
    if (m_config.keepRequestLog) {
        m_requestLog.emplace_back(payload, payload + bytes);
    }
    if (IsFramedWake(payload, bytes)) {
        ++m_counters.framedWakes;  // its first byte makes it an erase, as on the real device
    }
    switch (code) {
        case CMD_VERSION:
            SendReply({CMD_VERSION, m_config.versionMajor, m_config.versionMinor}, 0, replyTag);
            break;
        case CMD_ERASE:
            m_flash.Erase();
            ++m_counters.erases;
            // The flash is erased at once and only the answer waits: an eraseMs of 200 adds 200000
            // microseconds.
            SendReply({CMD_ERASE}, uint64_t{m_config.faults.eraseMs} * 1000, replyTag);
            break;
        case CMD_PROGRAM:
            m_flash.ProgramRecords(payload + 1, bytes - 1, m_counters.program);
            SendReply({CMD_PROGRAM}, 0, replyTag);
            break;
        case CMD_VERIFY:
            // A request too short to hold its range gets no answer, but it still counts towards
            // the disappearance below.
            if (bytes < VERIFY_PAYLOAD_BYTES) {
                break;
            }
            if (m_config.faults.bareVerifyReply) {
                SendReply({CMD_VERIFY}, 0, replyTag);  // a good frame, but no CRC in it
            } else {
                uint16_t crc = m_flash.RangeCrc(ReadLe32(payload + 1), ReadLe32(payload + 5));
                if (m_config.faults.wrongVerifyCrc) {
                    // Flipping all 16 bits can never give the right value again.
                    crc ^= 0xFFFF;
                }
                SendReply(
                    {CMD_VERIFY, static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)},
                    0, replyTag);
            }
            break;
        case CMD_RUN:
            // A run request gets no reply; the mode change alone ends the loop in
            // ReceiveInBootloader.
            ++m_counters.runs;
            if (m_flash.IsPartlyProgrammed()) {
                ++m_counters.runsOnPartialFlash;
            }
            m_mode = SimMode::Application;
            m_wakeMatched = 0;
            break;
        default:
            break;  // unknown requests get no answer
    }
    // Checked after the request was handled, so with a limit of 3 the third frame still gets its
    // answer queued before the device goes.
    const uint32_t disappearAfter = m_config.faults.disappearAfterFrames;
    if (disappearAfter != 0 && m_counters.frames >= disappearAfter) {
        m_bGone = true;
    }
}

void CSimDevice::SendReply(const std::vector<uint8_t>& payload, uint64_t extraDelayUs,
                           uint64_t replyTag) {
    const SimFaults& faults = m_config.faults;
    if (faults.silent) {
        return;
    }
    // Counted before the drop faults, so "every Nth" and the held reply's number include dropped
    // replies.
    ++m_counters.replies;
    const bool dropNth = faults.dropEvery != 0 && m_counters.replies % faults.dropEvery == 0;
    // Drawn even when the Nth rule already drops the reply, so that rule does not shift this draw.
    const bool dropRandom = Chance(faults.dropRate);
    if (dropNth || dropRandom) {
        ++m_counters.repliesDropped;
        return;
    }

    std::vector<uint8_t> content(payload);
    const uint16_t crc = ComputeCrc16(content.data(), static_cast<uint32_t>(content.size()));
    content.push_back(static_cast<uint8_t>(crc & 0xFF));
    content.push_back(static_cast<uint8_t>(crc >> 8));
    // Done after the CRC is computed and before the frame is stuffed, so the frame stays well
    // formed and only its CRC check fails.
    if (Chance(faults.corruptRate)) {
        // One changed byte is always caught by a CRC-16.
        std::uniform_int_distribution<size_t> pick(0, content.size() - 1);
        content[pick(m_random)] ^= 0xA5;
        ++m_counters.repliesCorrupted;
    }

    SimReply reply;
    reply.tag = replyTag;
    for (uint32_t i = 0; i < faults.noiseBytes; ++i) {
        reply.bytes.push_back(NoiseByte());
    }
    const size_t noise = reply.bytes.size();
    // Room for the longest possible frame is made first, then cut to the length StuffFrame
    // returns. With 3 noise bytes the frame starts at index 3.
    reply.bytes.resize(noise + MaxFrameBytes(content.size()));
    reply.bytes.resize(noise +
                       StuffFrame(content.data(), content.size(), reply.bytes.data() + noise));

    uint64_t delayUs = extraDelayUs + uint64_t{faults.replyDelayMs} * 1000;
    if (faults.baud != 0) {
        // The request's line time is charged here too, as its bytes arrived without pacing. 20
        // bytes in and 10 out at 9600 baud give 30 * 10 * 1000000 / 9600 = 31250 microseconds.
        delayUs +=
            (m_requestWireBytes + reply.bytes.size()) * BITS_PER_BYTE * 1000000 / faults.baud;
    }
    const bool duplicate = Chance(faults.duplicateRate);
    const bool held = faults.holdReply != 0 && m_counters.replies == faults.holdReply;
    const Clock::time_point now = Clock::now();
    Clock::time_point due = now + std::chrono::microseconds(delayUs);
    if (held) {
        delayUs += uint64_t{faults.holdReplyMs} * 1000;
        due += std::chrono::milliseconds(faults.holdReplyMs);
    } else {
        // Replies leave in the order they were made (a held one apart, which the later overtake).
        due = std::max(due, m_lastInOrderDue);
        // If an erase reply is due at 500 ms, a later one that would be ready at 10 ms also waits
        // until 500. A held reply leaves this mark alone, so it does not delay the others.
        m_lastInOrderDue = due;
    }
    // Adds the configured delay only, not the extra wait that keeps replies in order.
    m_counters.addedDelayUs += delayUs;
    auto position = m_queue.end();
    // Keeps the queue sorted by due time, searching from the back. The strict comparison leaves
    // replies with equal times in the order they were made.
    while (position != m_queue.begin() && std::prev(position)->due > due) {
        --position;
    }
    position = m_queue.insert(position, {reply, due});
    if (duplicate) {
        ++m_counters.repliesDuplicated;
        m_queue.insert(std::next(position), {reply, due});
    }
    // A waiting TakeReply may be sleeping towards a later time than this reply's.
    m_replyReady.notify_all();
}

bool CSimDevice::Chance(double probability) {
    // A fault that is switched off draws nothing, so it leaves the random sequence of the others
    // unchanged.
    if (probability <= 0.0) {
        return false;
    }
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    return draw(m_random) < probability;
}

uint8_t CSimDevice::NoiseByte() {
    // Noise never holds the frame's own markers: a DLE just before the reply's SOH would escape
    // it and turn line noise into a lost reply.
    std::uniform_int_distribution<int> draw(0, 255);
    for (;;) {
        const auto byte = static_cast<uint8_t>(draw(m_random));
        if (byte != FRAME_SOH && byte != FRAME_EOT && byte != FRAME_DLE) {
            return byte;
        }
    }
}

bool CSimDevice::TakeReply(SimReply& reply, uint32_t waitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Fixed once, so that early wake-ups do not lengthen the wait. A waitMs of 0 only polls.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Tested before the shutdown flag, so a reply that is already due is still handed out
        // after Shutdown.
        if (!m_queue.empty() && m_queue.front().due <= now) {
            break;
        }
        if (m_bShutdown || now >= deadline) {
            return false;
        }
        Clock::time_point wakeAt = deadline;
        if (!m_queue.empty()) {
            wakeAt = std::min(wakeAt, m_queue.front().due);
        }
        // Releases the lock while it sleeps, so Receive can queue a reply meanwhile.
        m_replyReady.wait_until(lock, wakeAt);
    }
    reply = std::move(m_queue.front().reply);
    m_queue.pop_front();
    m_counters.bytesOut += reply.bytes.size();
    if (m_trace) {
        m_trace(false, reply.bytes.data(), reply.bytes.size());
    }
    return true;
}

// Gives -1 when nothing is queued and 0 when a reply is already due.
int64_t CSimDevice::MicrosecondsToNextReply() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty()) {
        return -1;
    }
    const auto left = m_queue.front().due - Clock::now();
    return std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count(),
                             0);
}

int64_t CSimDevice::MillisecondsToNextReply() const {
    // Takes no lock itself, because this call does and the mutex is not recursive. 1 microsecond
    // becomes 1 ms, and 1500 become 2.
    const int64_t us = MicrosecondsToNextReply();
    // Rounded up, so a caller that sleeps this long finds the reply due.
    return us < 0 ? -1 : (us + 999) / 1000;
}

timespec CSimDevice::WaitForNextEvent(int64_t idleUs) const {
    const int64_t untilReply = MicrosecondsToNextReply();
    // `idleUs` is the longest wait, also when nothing is queued. A wait of 1250000 splits into 1
    // second and 250000000 nanoseconds.
    const int64_t us = untilReply < 0 ? idleUs : std::min(untilReply, idleUs);
    return timespec{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
}

bool CSimDevice::IsGone() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Not gone until the queue is empty, so the transport can still deliver the last replies.
    return m_bGone && m_queue.empty();
}

void CSimDevice::Shutdown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bShutdown = true;
    m_replyReady.notify_all();
}

SimMode CSimDevice::Mode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mode;
}

SimCounters CSimDevice::Counters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

std::vector<std::vector<uint8_t>> CSimDevice::RequestLog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestLog;
}

std::vector<uint8_t> CSimDevice::FlashSnapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flash.Bytes();
}

uint8_t CSimDevice::FlashByte(uint32_t deviceAddress) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flash.ByteAt(deviceAddress);
}

int64_t CSimDevice::FirstFlashMismatch(const uint8_t* expected, size_t bytes) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::vector<uint8_t>& flash = m_flash.Bytes();
    // Flash beyond the expected bytes must read 0xFF, and expected bytes beyond the flash are not
    // compared. With 4 matching bytes expected and the first other value at index 10, the result
    // is 10.
    const size_t compared = std::min(bytes, flash.size());
    for (size_t i = 0; i < flash.size(); ++i) {
        const uint8_t want = i < compared ? expected[i] : 0xFF;
        if (flash[i] != want) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

void CSimDevice::SetFaults(const SimFaults& faults) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.faults = faults;
    // Restarts the random sequence, while the counters run on, so faults given by number still
    // count from the device's start.
    m_random.seed(faults.seed);
}

void CSimDevice::SetTraceSink(TraceSink sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaced under the lock, so the old sink is not called again once this returns; an empty
    // sink turns tracing off.
    m_trace = std::move(sink);
}
