// The temporary file of the tool's bounded sorts.
#include "spill_sort.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace vorncli {

// Holds the runs a sort sets aside in one nameless file, and reads the test override for the run
// length. Open must succeed before Append or ReadAt. Append writes at size_, and Rewind lowers
// size_ so that the next run overwrites a failed one.
bool SpillFile::Open() {
    const char *dir = getenv("TMPDIR");
    if (!dir || dir[0] != '/')
        dir = "/tmp";
    fd_.reset(open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd_.valid())
        return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return false;
    // No O_TMPFILE here: a name nobody can guess, made with O_EXCL (mkstemp)
    // and gone before anything is written.
    std::string path = std::string(dir) + "/vornrecycle-sort.XXXXXX";
    fd_.reset(mkostemp(&path[0], O_CLOEXEC));
    if (!fd_.valid())
        return false;
    unlink(path.c_str());
    return true;
}

bool SpillFile::Append(const std::string &data, uint64_t *pOffset) {
    *pOffset = size_;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = pwrite(fd_.get(), data.data() + done, data.size() - done,
                                 static_cast<off_t>(size_ + done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    // Only a complete write moves size_, so after a failure the next Append starts at the same
    // offset and overwrites the partial bytes.
    size_ += data.size();
    return true;
}

void SpillFile::Rewind(uint64_t offset) {
    if (offset < size_)
        size_ = offset;
}

ssize_t SpillFile::ReadAt(uint64_t offset, char *buf, size_t n) const {
    return pread(fd_.get(), buf, n, static_cast<off_t>(offset));
}

size_t RunRecordsFromEnvironment() {
    const char *s = getenv("VORNRECYCLE_TEST_RUN_RECORDS");
    if (!s || !*s)
        return 0;
    char *end = nullptr;
    const long n = strtol(s, &end, 10);
    // Trailing text, zero and negative numbers all give 0: "12x" is not taken as 12.
    return end && *end == '\0' && n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace vorncli
