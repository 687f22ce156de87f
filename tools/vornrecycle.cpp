// vornrecycle: the administrator's command line over libvornrecycle.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <string>
#include <vector>

#include "cli.h"
#include "vlibc.h"
#include "vornrecycle.h"

namespace vorncli {

void PrintError(const std::string &what) {
    const int code = VLIBCErrGet();
    const char *file = VLIBCErrorGetFile();
    fprintf(stderr, "%s failed: %s (0x%04X) at %s:%d\n", what.c_str(), VLIBCErrName(code), code,
            file && *file ? file : "?", VLIBCErrorGetLine());
}

void ClearError() { VLIBCErrSetEx(0, "", 0); }

bool ErrorRecorded() { return VLIBCErrGet() != 0; }

int UsageError(const std::string &cmd, const std::string &message) {
    fprintf(stderr, "vornrecycle %s: %s\nTry 'vornrecycle %s --help'.\n", cmd.c_str(), message.c_str(), cmd.c_str());
    return 2;
}

int Failure(const std::string &message) {
    fprintf(stderr, "vornrecycle: %s\n", message.c_str());
    if (ErrorRecorded())
        PrintError("  the call");
    return 1;
}

bool WantsHelp(int argc, char **argv) {
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0)
            return false;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return true;
    }
    return false;
}

}  // namespace vorncli

namespace {

const char kUsage[] =
    "usage: vornrecycle COMMAND [ARGS]\n"
    "\n"
    "  mkbin SHARE [--admin-only] [--caseless] [--other-homes] [--deeper-homes]\n"
    "        create the recycle bin of SHARE (\"home\": of every user home)\n"
    "  delete SHARE_PATH RELATIVE_PATH... [--caseless] [--admin-only] [--]\n"
    "        move each file or directory tree of the share at SHARE_PATH into its bin\n"
    "  dtime get FILE | dtime set FILE [TIME]\n"
    "        read, or write (default: now), the deletion stamp of FILE\n"
    "  settings get|set SHARE enabled|admin-only [yes|no] | settings get|set home [yes|no]\n"
    "        read or change the bin settings of a share, or the home-bin switch\n"
    "  empty [SHARE] [--wait] | empty-status [SHARE] | empty-stop [SHARE]\n"
    "        empty bins in a background job (all shares and homes without SHARE)\n"
    "  demo [--root DIR]\n"
    "        build a sandbox platform and show what the library does in it\n"
    "  --help\n"
    "        this text\n"
    "\n"
    "The platform root is $VORN_SYSROOT (\"/\" when unset). Library messages go\n"
    "to the system log and to standard error; -q before COMMAND keeps them off\n"
    "standard error.\n";

struct Flags {
    bool adminOnly = false;
    bool caseless = false;
    bool otherHomes = false;
    bool deeperHomes = false;
    std::vector<std::string> args;
};

// Splits the arguments into known options and the rest; false on an unknown
// option.
bool ParseFlags(int argc, char **argv, Flags *pFlags) {
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (!options)
            pFlags->args.push_back(a);
        else if (a == "--")
            options = false;
        else if (a == "--admin-only")
            pFlags->adminOnly = true;
        else if (a == "--caseless")
            pFlags->caseless = true;
        else if (a == "--other-homes")
            pFlags->otherHomes = true;
        else if (a == "--deeper-homes")
            pFlags->deeperHomes = true;
        else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "vornrecycle: unknown option %s\n", a.c_str());
            return false;
        } else
            pFlags->args.push_back(a);
    }
    return true;
}

int CmdMkbin(int argc, char **argv) {
    Flags f;
    if (!ParseFlags(argc, argv, &f) || f.args.size() != 1) {
        fputs(kUsage, stderr);
        return 2;
    }
    vorncli::ClearError();
    const int rc = VORNRecycleMkdirBinShare(f.args[0].c_str(), f.caseless ? 1 : 0, f.adminOnly ? 1 : 0,
                                            f.otherHomes ? 1 : 0, f.deeperHomes ? 1 : 0);
    // Per-bin failures are only logged by the library; the error record shows them.
    if (rc != 0 || vorncli::ErrorRecorded()) {
        if (vorncli::ErrorRecorded())
            vorncli::PrintError("mkbin " + f.args[0]);
        else
            fprintf(stderr, "mkbin %s failed (see the log line above)\n", f.args[0].c_str());
        return 1;
    }
    printf("bin ready: %s\n", f.args[0].c_str());
    return 0;
}

// Moves each path; a directory through the tree move. Every failure is
// reported; the status is non-zero when any path failed.
int CmdDelete(int argc, char **argv) {
    Flags f;
    if (!ParseFlags(argc, argv, &f) || f.args.size() < 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    const char *szShare = f.args[0].c_str();
    int failures = 0;
    for (size_t i = 1; i < f.args.size(); ++i) {
        const std::string &rel = f.args[i];
        const std::string full = f.args[0] + "/" + rel;
        struct stat st;
        const bool isDir = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const int rc = isDir ? VORNRecycleRmDirWithSharePath(szShare, rel.c_str(), f.caseless, f.adminOnly)
                             : VORNRecycleUnlinkFileWithSharePath(szShare, rel.c_str(), f.caseless, f.adminOnly);
        if (rc != 0) {
            vorncli::PrintError("delete " + rel);
            ++failures;
        } else {
            printf("deleted: %s\n", rel.c_str());
        }
    }
    return failures ? 1 : 0;
}

int CmdDtime(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[0], "get") == 0 && argc == 2) {
        time_t t = 0;
        if (VORNShareRecycleDtimeGet(argv[1], &t) != 0) {
            vorncli::PrintError(std::string("dtime get ") + argv[1]);
            return 1;
        }
        char when[64] = "";
        struct tm tmv;
        if (localtime_r(&t, &tmv))
            strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S %z", &tmv);
        printf("%ld (%s)\n", static_cast<long>(t), when);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[0], "set") == 0 && argc <= 3) {
        time_t t = time(nullptr);
        if (argc == 3) {
            char *end = nullptr;
            errno = 0;
            const long v = strtol(argv[2], &end, 10);
            if (errno || !end || *end || end == argv[2]) {
                fprintf(stderr, "vornrecycle: bad time %s\n", argv[2]);
                return 2;
            }
            t = static_cast<time_t>(v);
        }
        if (VORNShareRecycleDtimeSet(argv[1], t) != 0) {
            vorncli::PrintError(std::string("dtime set ") + argv[1]);
            return 1;
        }
        printf("%ld\n", static_cast<long>(t));
        return 0;
    }
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    bool quiet = false;
    if (first < argc && strcmp(argv[first], "-q") == 0) {
        quiet = true;
        ++first;
    }
    openlog("vornrecycle", quiet ? 0 : LOG_PERROR, LOG_USER);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // keep our lines in order with the library's on stderr
    if (first >= argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    const std::string cmd = argv[first];
    const int rest = argc - first - 1;
    char **restv = argv + first + 1;
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "mkbin")
        return CmdMkbin(rest, restv);
    if (cmd == "delete")
        return CmdDelete(rest, restv);
    if (cmd == "dtime")
        return CmdDtime(rest, restv);
    if (cmd == "settings")
        return vorncli::CmdSettings(rest, restv);
    if (cmd == "empty")
        return vorncli::CmdEmpty(rest, restv);
    if (cmd == "empty-status")
        return vorncli::CmdEmptyStatus(rest, restv);
    if (cmd == "empty-stop")
        return vorncli::CmdEmptyStop(rest, restv);
    if (cmd == "demo")
        return vorncli::RunDemo(rest, restv);
    fprintf(stderr, "vornrecycle: unknown command %s\n", cmd.c_str());
    fputs(kUsage, stderr);
    return 2;
}
