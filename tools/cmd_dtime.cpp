// dtime: the deletion stamp of one file, read or written.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "cli.h"
#include "internal/fs_at.h"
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
    // make an attribute for nothing. Root writes here in directories users
    // can change (a bin, a share): the path is resolved with no link
    // followed in any component, and the library gets a path through the
    // held parent directory that no one can redirect.
    std::string path = file;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name == "/") {
        ClearError();
        return Failure("give a file, not a directory name such as " + file);
    }
    vornrecycle::UniqueFd parentFd = vornrecycle::OpenDirNoLinks(dir.c_str());
    struct stat st;
    if (!parentFd.valid() || fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        ClearError();
        if (err == ELOOP || (!parentFd.valid() && err == ENOTDIR))
            return Failure("a link or a file on the way is not followed: " + file);
        return Failure((err == ENOENT ? "no such file: " : "cannot look at ") + file +
                       (err == ENOENT ? "" : std::string(": ") + strerror(err)));
    }
    if (S_ISLNK(st.st_mode)) {
        ClearError();
        return Failure("is a symbolic link (links carry no stamp): " + file);
    }
    const std::string held = vornrecycle::FdPath(parentFd.get(), name.c_str());
    ClearError();
    if (get) {
        if (VORNShareRecycleDtimeGet(held.c_str(), &t) != 0) {
            const int code = VLIBCErrGet();
            return Failure(code == ERR_OPEN_FAILED ? "no deletion stamp on " + file
                                                   : "cannot read the deletion stamp of " + file);
        }
        printf("%s (%lld)\n", FormatTime(t).c_str(), static_cast<long long>(t));
        return 0;
    }
    if (VORNShareRecycleDtimeSet(held.c_str(), t) != 0)
        return Failure("cannot write the deletion stamp of " + file);
    printf("stamped %s: %s (%lld)\n", file.c_str(), FormatTime(t).c_str(), static_cast<long long>(t));
    return 0;
}

}  // namespace vorncli
