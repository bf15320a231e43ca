/*
 * Puts given content into a uniquely named file under /tmp and ties the file's life to the
 * object's.
 */
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// A file in the temporary folder that is removed with the object.
class CTempFile {
  public:
    explicit CTempFile(const std::string& content, const std::string& suffix = ".hex") {
        std::string pattern = "/tmp/velkor-test-XXXXXX" + suffix;
        // mkstemps fills in the X's in place and needs the suffix length to find them: 4 for
        // ".hex".
        const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
        if (fd >= 0) {
            const ssize_t written = write(fd, content.data(), content.size());
            (void)written;
            close(fd);
        }
        m_path = pattern;
    }
    ~CTempFile() { unlink(m_path.c_str()); }
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};
