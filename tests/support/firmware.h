#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/firmware_file.h"

// A snapshot of `text` as if read from `path`.
inline std::shared_ptr<const HexSnapshot> SnapshotOf(const std::string& text,
                                                     const std::string& path = "test.hex") {
    auto snapshot = std::make_shared<HexSnapshot>();
    snapshot->path = path;
    snapshot->text = text;
    return snapshot;
}

// The verdict on `text`, which the test expects to be usable.
inline std::shared_ptr<const CFirmwareFile> UsableFile(const std::string& text) {
    const FileVerdict verdict = JudgeHexSnapshot(SnapshotOf(text));
    EXPECT_TRUE(verdict.Usable()) << verdict.Message();
    return verdict.file;
}
