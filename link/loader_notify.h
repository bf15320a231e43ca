#pragma once

#include <cstdint>
#include <vector>

// What the link's worker tells the face. Called on the worker thread: an implementation queues
// the notice for its own thread (the window posts a queued event, the command line pushes onto
// a queue) and returns at once. The reply bytes are owned by the notice.
class ILoaderNotify {
  public:
    virtual ~ILoaderNotify() = default;
    // A reply with code 1, 2 or 4, or code 3 when a programming run has no record left.
    // `reply` is the content after the code byte: the reply data and the two CRC bytes.
    virtual void PostLoaderResponse(uint8_t code, std::vector<uint8_t> reply) = 0;
    // The request of `code` (1 to 4) ran out of tries.
    virtual void PostLoaderTimeout(uint8_t code) = 0;
};
