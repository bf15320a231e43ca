#pragma once

#include <cstdint>
#include <vector>

// Which connection, and which run on it, a notice answers. The controller numbers both; the
// session stamps each request with the identity in force when it was armed, and every notice
// about that request carries it, so that a notice that waited in a face's queue while the
// connection closed or a new run began can be told apart from one that answers the present.
struct NoticeStamp {
    uint32_t connection = 0;
    uint32_t run = 0;  // 0: a request of the connection itself (the version request)

    bool operator==(const NoticeStamp&) const = default;
};

enum class NoticeKind {
    // A reply with code 1, 2 or 4, or code 3 when a programming run has no record left.
    Response,
    // The request of `code` ran out of tries (1 to 4), or the run request (5) could not be
    // written (the channel was lost or refused the bytes).
    Timeout,
    // The run request left on the channel and the device had its settle time: the link may
    // close.
    RunRequestWritten,
};

// One notice of the link's worker, with everything it says: the bytes are owned by it.
struct LoaderNotice {
    NoticeKind kind = NoticeKind::Response;
    uint8_t code = 0;
    // Response: the content after the code byte (the reply data and the two CRC bytes).
    std::vector<uint8_t> reply;
    NoticeStamp stamp;
};

// What the link's worker tells the face. Called on the worker thread: an implementation queues
// the notice for its own thread (the window posts a queued event, the command line pushes onto
// a queue) and returns at once.
class ILoaderNotify {
  public:
    virtual ~ILoaderNotify() = default;
    virtual void Post(LoaderNotice notice) = 0;
};
