#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hex/flash_image.h"
#include "hex/hex_snapshot.h"
#include "link/commands.h"

// What an update with a usable file will do: what it sends and what the device is asked to
// vouch for afterwards.
struct UpdatePlan {
    uint32_t records = 0;           // record lines the programming pass sends
    uint32_t batches = 0;           // programming requests
    uint64_t recordBytes = 0;       // record bytes those requests carry
    uint64_t requestWireBytes = 0;  // every request of the update on the wire, stuffed
    uint64_t replyWireBytes = 0;    // every reply the device sends back, stuffed
    // The verification: the range of the image (device addresses) and its CRC-16.
    uint32_t start = 0;
    uint32_t length = 0;
    uint16_t crc = 0;
    uint32_t dataBytes = 0;        // data bytes inside the verified range
    uint32_t unverifiedBytes = 0;  // data bytes sent but outside the image (boot flash included)

    // Seconds the update's bytes take on a serial line at `baudRate` (10 bits a byte, both
    // ways, the wake string at 9600): the floor no serial update can beat.
    double SerialWireSeconds(uint32_t baudRate) const;
};

// A file that can be programmed whole: the snapshot every pass reads, the plan, and what the
// operator should know about it. Made only by JudgeHexFile; immutable and shared between the
// face and the link's worker.
class CFirmwareFile {
  public:
    const std::string& Path() const { return m_snapshot->path; }
    const std::shared_ptr<const HexSnapshot>& Snapshot() const { return m_snapshot; }
    const UpdatePlan& Plan() const { return m_plan; }
    // Sentences for the operator: data sent but never verified, boot flash data, no
    // end-of-file record, records after it. Empty when there is nothing to say.
    const std::vector<std::string>& Warnings() const { return m_warnings; }

  private:
    friend struct FileJudge;
    CFirmwareFile() = default;

    std::shared_ptr<const HexSnapshot> m_snapshot;
    UpdatePlan m_plan;
    std::vector<std::string> m_warnings;
};

// Why a file is refused: the line (1-based; 0 when it concerns the file as a whole) and the
// reason in words.
struct FileRefusal {
    uint32_t line = 0;
    std::string reason;
};

// The verdict on a hex file, reached before any request goes to the device: refused, or usable
// (with warnings) and what the update will do.
struct FileVerdict {
    std::string path;
    std::optional<FileRefusal> refusal;         // set: the file is refused
    std::shared_ptr<const CFirmwareFile> file;  // set exactly when usable

    bool Usable() const { return file != nullptr; }
    // "PATH: REASON" for a refused file, "" for a usable one: the words both faces show.
    std::string Message() const;
};

// Reads the file once (within `limits`) and judges every line of it. Pure apart from the read;
// any thread.
FileVerdict JudgeHexFile(const std::string& path, const SnapshotLimits& limits = {});
// Judges a snapshot already read.
FileVerdict JudgeHexSnapshot(std::shared_ptr<const HexSnapshot> snapshot);
