// Arbitrary bytes, cut into arbitrary chunks, fed to the host's frame decoder.
//
// Input: the first byte seeds the chunk sizes; the rest is the byte stream. After each chunk
// the decoder must hold at most 253 content bytes, have consumed no more than it was given,
// consume nothing while a frame waits to be taken, and only ever offer a frame whose content
// has at least three bytes and a matching CRC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/crc16.h"
#include "link/frame_codec.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckReadyFrame(const CFrameCodec& codec) {
    const uint8_t* content = codec.Content();
    Check(codec.ContentLength() >= 3);
    const uint16_t held = static_cast<uint16_t>(codec.ContentLength() - 2);
    const uint16_t crc = ComputeCrc16(content, held);
    const uint16_t sent = static_cast<uint16_t>(content[held] | (content[held + 1] << 8));
    Check(crc == sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    uint32_t chunkSeed = data[0];
    ++data;
    --size;

    CFrameCodec codec;
    size_t position = 0;
    while (position < size) {
        // Chunk sizes 1 to 256 from a small generator, so one byte picks a whole cutting.
        chunkSeed = chunkSeed * 1103515245u + 12345u;
        const size_t want = 1 + ((chunkSeed >> 16) & 0xFF);
        const size_t chunk = want < size - position ? want : size - position;
        const uint16_t consumed = codec.DecodeBytes(data + position, static_cast<uint16_t>(chunk));
        Check(consumed <= chunk);
        Check(codec.ContentLength() <= RX_CONTENT_LIMIT);
        if (codec.FrameReady()) {
            CheckReadyFrame(codec);
            // While the frame is not taken nothing more is consumed.
            Check(codec.DecodeBytes(data + position, static_cast<uint16_t>(chunk)) == 0);
            codec.TakeFrame();  // as the receive step takes it
            // The link drops the rest of a chunk after a complete frame; some callers keep it.
            position += (chunkSeed & 0x100) != 0 ? consumed : chunk;
        } else {
            Check(consumed == chunk);
            position += chunk;
        }
    }
    return 0;
}
