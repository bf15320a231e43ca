#pragma once

#include <cstddef>
#include <cstdint>

#include "hex/record_reader.h"
#include "link/commands.h"

// Why a request could not be built.
enum class BuildFailure {
    None,           // a request was armed
    BadCode,        // a code outside 1 to 6
    NoFile,         // CMD_PROGRAM or CMD_VERIFY without a loaded hex file
    NoRecord,       // CMD_PROGRAM: no record at the read position (for a follow-on batch: done)
    RecordTooLong,  // CMD_PROGRAM: a record line longer than a batch can carry
};

// A record's bytes around its data: count, address (2), type, checksum.
constexpr size_t RECORD_FRAME_BYTES = 5;

// The data bytes (of data records) a batch's payload carries, `length` with the code byte: what the
// batch adds to the flash image. The records of a judged file agree with their count bytes.
uint32_t BatchDataBytes(const uint8_t* payload, size_t length);

// Cuts a programming run into batches: up to 11 records a request, in file order, each whole and
// exactly once. The session cuts the batches it sends with one, and the file check cuts the same
// batches to tell how many bytes an update sends. Not thread-safe.
class CProgramBatcher {
  public:
    // Forgets a record held over for the next batch: a new run starts at the first line.
    void Restart() { m_heldRecordLength = 0; }

    // Reads the next batch from `source` into `payload` from offset 1 (offset 0 is the code,
    // the caller's). Returns the payload length with the code byte, or 0 when there is no batch:
    // `failure` then says NoRecord (the run is over) or RecordTooLong. `payload` must hold
    // MAX_SAFE_PAYLOAD bytes; no batch is longer.
    size_t ReadBatch(IRecordReader& source, uint8_t* payload, BuildFailure& failure);

  private:
    // A record read for a batch it did not fit into: it opens the next batch.
    uint8_t m_heldRecord[PROGRAM_LINE_LIMIT / 2] = {};
    uint16_t m_heldRecordLength = 0;
};
