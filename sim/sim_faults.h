#pragma once

#include <cstdint>

// Misbehaviours the simulated device can show, so the host's repeat, time-out and CRC handling
// can be exercised. All off by default: the device then answers every request at once.
struct SimFaults {
    bool silent = false;                // handles requests but never answers
    uint32_t replyDelayMs = 0;          // every reply is held back this long
    uint32_t dropEvery = 0;             // drops the Nth, 2Nth, ... reply (0: off)
    double dropRate = 0.0;              // drops a reply with this probability (0 to 1)
    double corruptRate = 0.0;           // flips one content byte of a reply so its CRC fails
    double duplicateRate = 0.0;         // sends a reply twice
    double requestDropRate = 0.0;       // a request frame is lost on its way in (0 to 1)
    uint32_t requestDropEvery = 0;      // loses the Nth, 2Nth, ... request frame (0: off)
    double requestCorruptRate = 0.0;    // a request frame arrives damaged: its CRC check fails
    uint32_t noiseBytes = 0;            // random bytes (never SOH, EOT or DLE) before each reply
    bool wrongVerifyCrc = false;        // the verification reply carries a CRC that does not match
    bool bareVerifyReply = false;       // the verification reply is the code alone, no CRC data
    uint32_t disappearAfterFrames = 0;  // after this many frames: no more answers, transport
                                        // closed (0: off)
    uint64_t seed = 1;                  // seeds the random choices so a run can be repeated
    uint32_t baud = 0;     // pacing: each reply waits the wire time of its request plus itself at
                           // this line rate, 10 bits per byte (0: off)
    uint32_t eraseMs = 0;  // how long an erase takes before its reply
    // One reply held back: the Nth reply the device makes (1 for the first, 0: off) leaves
    // `holdReplyMs` late, and the replies made after it overtake it.
    uint32_t holdReply = 0;
    uint32_t holdReplyMs = 0;
    uint32_t loseRequest = 0;  // the Nth request frame (1 for the first) is lost (0: off)
};
