#pragma once

#include <cstdint>

// Where a programming pass takes its records from: one line of the file at a time, in order.
// CHexSource reads them as the device is programmed; the file check reads the same lines,
// checked and decoded once, to plan the very batches the session will send.
class IRecordReader {
  public:
    virtual ~IRecordReader() = default;
    // Reads one line (at most limit - 1 characters, limit <= 1000); when it is a record, puts
    // its bytes into `destination`, which must hold (limit - 2) / 2 bytes, and returns their
    // count. 0: end of file, or a line that is not a record.
    virtual uint16_t ReadRecord(uint8_t* destination, int32_t limit) = 0;
    // True when the last ReadRecord met a line longer than its limit (the record was cut).
    virtual bool LastLineTooLong() const = 0;
};
