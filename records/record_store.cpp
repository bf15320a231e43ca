#include "records/record_store.h"

#include <nettle/sha2.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "records/postgres_store.h"
#include "records/sqlite_store.h"

namespace {

// Makes `folder` and the folders above it that are missing, each for its owner only.
bool MakeFolders(const std::string& folder, std::string& error) {
    if (folder.empty()) {
        return true;
    }
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0) {
        return true;
    }
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash), error)) {
        return false;
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        const int code = errno;
        error = "cannot make the folder " + folder + ": " + std::strerror(code);
        return false;
    }
    return true;
}

}  // namespace

bool IsPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<IRecordStore> OpenRecordStore(const std::string& location, std::string& error) {
    if (IsPostgresLocation(location)) {
        return OpenPostgresStore(location, error);
    }
    if (location.empty()) {
        error = "no record file: set XDG_STATE_HOME or HOME, or give --record FILE";
        return nullptr;
    }
    const size_t slash = location.find_last_of('/');
    if (slash != std::string::npos && !MakeFolders(location.substr(0, slash), error)) {
        error = location + ": " + error;
        return nullptr;
    }
    return OpenSqliteStore(location, error);
}

std::string DefaultRecordLocation() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/velkor/station.sqlite";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/state/velkor/station.sqlite";
    }
    return "";
}

std::string UtcNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    char full[48];
    std::snprintf(full, sizeof(full), "%s.%03dZ", text, static_cast<int>(millis));
    return full;
}

std::string Sha256Hex(std::string_view bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof(digest), digest);
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : digest) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text;
}
