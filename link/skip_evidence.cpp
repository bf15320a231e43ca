/*
 * Rebuilds a file's flash image and lists the address ranges, with their CRCs, that a device must
 * match for the update to be skipped. Data that the comparison cannot cover ends the work early
 * with a reason and no ranges.
 */
#include "link/skip_evidence.h"

#include <cstdio>

#include "hex/hex_source.h"
#include "link/crc16.h"

SkipEvidence SkipEvidenceOf(const CFirmwareFile& file) {
    SkipEvidence evidence;
    CHexSource source;
    source.Attach(file.Snapshot(), 0);
    CFlashImage image;
    const FlashImageSummary summary = source.BuildFlashImage(image);
    char why[160];
    if (summary.bootBytes > 0) {
        evidence.whyNot = "the file has boot-flash data the device cannot compare";
        return evidence;
    }
    if (summary.outsideBytes > 0) {
        std::snprintf(why, sizeof(why),
                      "the file has data outside the program flash (0x%08X to 0x%08X) that the "
                      "device cannot compare",
                      HEX_IMAGE_BASE, HEX_IMAGE_BASE + HEX_IMAGE_SIZE - 1);
        evidence.whyNot = why;
        return evidence;
    }
    const auto rangeOf = [&image](uint32_t index, uint32_t length) {
        return CrcRange{HEX_IMAGE_BASE + index, length,
                        ComputeCrc16(image.Range(index, length), length)};
    };
    evidence.ranges.push_back(rangeOf(0, HEX_IMAGE_SIZE));
    // The parts lie end to end: part 3 starts at 3 * PART. They reach the region's last byte only
    // while HEX_IMAGE_SIZE is a multiple of SKIP_EVIDENCE_PARTS.
    constexpr uint32_t PART = HEX_IMAGE_SIZE / SKIP_EVIDENCE_PARTS;
    for (uint32_t part = 0; part < SKIP_EVIDENCE_PARTS; ++part) {
        evidence.ranges.push_back(rangeOf(part * PART, PART));
    }
    return evidence;
}
