// dtime: the deletion stamp of one file, read or written.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "cli.h"
#include "vlibc.h"
#include "vornrecycle.h"

namespace vorncli {

int CmdDtime(int argc, char **argv) {
    Args a;
    int status = 0;
    if (!ParseArgs("dtime", argc, argv, {}, &a, &status))
        return status;
    const std::vector<std::string> &op = a.operands;
    if (op.empty())
        return UsageError("dtime", "say get or set");
    const bool get = op[0] == "get";
    if (!get && op[0] != "set")
        return UsageError("dtime", "unknown action " + op[0] + " (get or set)");
    if (op.size() < 2)
        return UsageError("dtime", "give the file");
    if (op.size() > (get ? 2u : 3u))
        return UsageError("dtime", "too many arguments");
    const std::string &file = op[1];
    time_t t = time(nullptr);
    if (!get && op.size() == 3 && !ParseTime(op[2], &t))
        return UsageError("dtime", "bad time " + op[2] + " (seconds, 2026-01-31 or 2026-01-31T12:00:00)");

    // The stamp lives beside the file: writing one for a missing file would
    // make an attribute for nothing.
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) {
        const int err = errno;
        ClearError();
        return Failure((err == ENOENT ? "no such file: " : "cannot look at ") + file +
                       (err == ENOENT ? "" : std::string(": ") + strerror(err)));
    }
    if (S_ISLNK(st.st_mode)) {
        ClearError();
        return Failure("is a symbolic link (links carry no stamp): " + file);
    }
    ClearError();
    if (get) {
        if (VORNShareRecycleDtimeGet(file.c_str(), &t) != 0) {
            const int code = VLIBCErrGet();
            return Failure(code == ERR_OPEN_FAILED ? "no deletion stamp on " + file
                                                   : "cannot read the deletion stamp of " + file);
        }
        printf("%s (%lld)\n", FormatTime(t).c_str(), static_cast<long long>(t));
        return 0;
    }
    if (VORNShareRecycleDtimeSet(file.c_str(), t) != 0)
        return Failure("cannot write the deletion stamp of " + file);
    printf("stamped %s: %s (%lld)\n", file.c_str(), FormatTime(t).c_str(), static_cast<long long>(t));
    return 0;
}

}  // namespace vorncli
