// Fixed path buffers with bounded formatting.
#ifndef VORN_RECYCLE_PATH_BUF_H
#define VORN_RECYCLE_PATH_BUF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace vornrecycle {

constexpr size_t kPathMax = 4096;

// A 4096-byte path; a longer result is cut at 4095 characters. Truncated()
// tells whether the last Format or Append was cut.
struct PathBuf {
    char sz[kPathMax] = {0};
    bool truncated = false;

    const char *c_str() const { return sz; }
    size_t size() const { return strlen(sz); }
    bool empty() const { return sz[0] == '\0'; }

    __attribute__((format(printf, 2, 3))) PathBuf &Format(const char *szFormat, ...) {
        va_list ap;
        va_start(ap, szFormat);
        int n = vsnprintf(sz, sizeof(sz), szFormat, ap);
        va_end(ap);
        truncated = n < 0 || static_cast<size_t>(n) >= sizeof(sz);
        return *this;
    }

    // Appends within the room left.
    __attribute__((format(printf, 2, 3))) PathBuf &Append(const char *szFormat, ...) {
        size_t used = strlen(sz);
        va_list ap;
        va_start(ap, szFormat);
        int n = vsnprintf(sz + used, sizeof(sz) - used, szFormat, ap);
        va_end(ap);
        truncated = n < 0 || static_cast<size_t>(n) >= sizeof(sz) - used;
        return *this;
    }
};

}  // namespace vornrecycle

#endif
