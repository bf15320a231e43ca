// bench_image: the offline image pass alone, for comparing it with other tools on the same file:
// the file verdict (one read, every line checked, the image built once and its CRC taken).
// Prints the verification range and CRC of FILE exactly as `velkor image FILE` does:
//   start=0x%08X length=%u crc=0x%04X
// Usage: bench_image FILE [RUNS]   (RUNS verdicts in one process; the last one is printed)
//        bench_image --write-hex FILE KIB [RECORD_BYTES]   (writes a test file, 16 bytes a
//        record unless given, from 0x9D000000 upward)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hex_file_generator.h"
#include "link/firmware_file.h"

int main(int argc, char** argv) {
    if (argc >= 4 && argc <= 5 && std::string(argv[1]) == "--write-hex") {
        const auto kib = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
        const auto recordBytes =
            argc == 5 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 16u;
        if (kib == 0 || recordBytes == 0 || recordBytes > 255 ||
            !WriteHexFile(argv[2], kib * 1024, recordBytes)) {
            std::perror(argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [RUNS] | --write-hex FILE KIB [RECORD_BYTES]\n",
                     argv[0]);
        return 2;
    }
    const long runs = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
    FileVerdict verdict;
    for (long i = 0; i < (runs > 0 ? runs : 1); ++i) {
        verdict = JudgeHexFile(argv[1]);
    }
    if (!verdict.Usable()) {
        std::fprintf(stderr, "%s\n", verdict.Message().c_str());
        return 1;
    }
    const UpdatePlan& plan = verdict.file->Plan();
    std::printf("start=0x%08X length=%u crc=0x%04X\n", plan.start, plan.length, plan.crc);
    return 0;
}
