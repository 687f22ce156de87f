// What the commands of the tool share: messages, options, share look-up,
// readable dates and sizes.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vorncli {

// Clean also reads this: its run is quiet when either this or its own --quiet is set.
bool g_quiet = false;

// Has to run before anything is written to stdout, because setvbuf is only defined ahead of the
// first operation on the stream.
void StreamRows() {
    if (isatty(STDOUT_FILENO))
        return;  // a terminal sees each line as it comes
    // Static because stdio goes on using the buffer after this function returns, up to the last
    // flush at exit.
    static char buf[128 * 1024];
    // Rows now leave in blocks of up to 128 KiB, so whatever prints to stderr must flush stdout
    // first or its text overtakes the rows.
    setvbuf(stdout, buf, _IOFBF, sizeof(buf));
}

// Reads the current error record and leaves it in place. A null or empty file name prints as "?".
void PrintError(const std::string &what) {
    fflush(stdout);  // the lines before it first
    const int code = VLIBCErrGet();
    const char *file = VLIBCErrorGetFile();
    fprintf(stderr, "%s failed: %s (0x%04X) at %s:%d\n", what.c_str(), VLIBCErrName(code), code,
            file && *file ? file : "?", VLIBCErrorGetLine());
}

void ClearError() { VLIBCErrSetEx(0, "", 0); }

bool ErrorRecorded() { return VLIBCErrGet() != 0; }

// Records only the last path component: "tools/cmd_clean.cpp" becomes "cmd_clean.cpp", and a name
// without a slash is passed on whole.
void RecordError(int code, const char *szFile, int line) {
    const char *slash = strrchr(szFile, '/');
    VLIBCErrSetEx(code, slash ? slash + 1 : szFile, line);
}

// Returns 2, the exit status for usage errors, so a caller can return the call itself. An empty
// cmd points the user to the general help instead of a command's own.
int UsageError(const std::string &cmd, const std::string &message) {
    fflush(stdout);
    if (cmd.empty())
        fprintf(stderr, "vornrecycle: %s\nTry 'vornrecycle --help'.\n", message.c_str());
    else
        fprintf(stderr, "vornrecycle %s: %s\nTry 'vornrecycle %s --help'.\n", cmd.c_str(), message.c_str(),
                cmd.c_str());
    return 2;
}

// The real and saved ids count as well as the effective one, since a process that has put root
// aside can switch back while either of them is 0. A failed getresuid counts as no.
bool CanBecomeRoot() {
    uid_t ruid, euid, suid;
    return getresuid(&ruid, &euid, &suid) == 0 && (ruid == 0 || euid == 0 || suid == 0);
}

namespace {

// Whether the volume holding szPath has no blocks or no inodes left to
// give (a file system that counts no inodes, f_files 0, has them always).
bool VolumeFull(const char *szPath) {
    struct statvfs vfs;
    // A path that cannot be examined counts as not full, so Failure gives no space hint on a
    // guess.
    if (statvfs(szPath, &vfs) != 0)
        return false;
    // f_bavail counts the blocks open to unprivileged users, so it can be 0 while root still has a
    // reserve to write to.
    return vfs.f_bavail == 0 || (vfs.f_files > 0 && vfs.f_favail == 0);
}

}  // namespace

// Meant to be appended to a message, hence the leading space.
std::string SeeLinesAbove() { return g_quiet ? std::string() : " (see the lines above)"; }

// Prints the message, then the error record if there is one, then hints on missing rights or
// space, and returns exit status 1. Call it right after the failing call: the last two hints
// depend on the errno found on entry. The error record is read, not cleared, so a stale one must
// be cleared by the caller beforehand.
int Failure(const std::string &message, const std::string &volumePath) {
    const int err = errno;  // what the failed call left, read before printing
    fflush(stdout);         // the lines before it first
    fprintf(stderr, "vornrecycle: %s\n", message.c_str());
    bool hinted = false;
    int code = 0;
    if (ErrorRecorded()) {
        code = VLIBCErrGet();
        const char *file = VLIBCErrorGetFile();
        fprintf(stderr, "  error record: %s (0x%04X) at %s:%d\n", VLIBCErrName(code), code,
                file && *file ? file : "?", VLIBCErrorGetLine());
        // First of two sources for the root hint. hinted keeps the errno test further down from
        // printing the same line again.
        if (geteuid() != 0 && (code == ERR_PERMISSION_DENIED || code == ERR_SYSTEM_FAILED)) {
            fprintf(stderr, "  root is needed for this: run vornrecycle as root\n");
            hinted = true;
        }
    }
    // Any one sign is enough: the saved errno, the recorded code, or the volume being full now.
    // The volume is examined last, and without a volumePath the hint is skipped altogether.
    if (!volumePath.empty() && (err == ENOSPC || code == ERR_NO_SPACE || VolumeFull(volumePath.c_str())))
        fprintf(stderr, "  reason: no space or no inodes left on the volume of %s\n", volumePath.c_str());
    if (!hinted && geteuid() != 0 && (err == EACCES || err == EPERM))
        fprintf(stderr, "  root is needed for this: run vornrecycle as root\n");
    return 1;
}

// A plain scan that knows nothing of option values, so "--order -h" asks for help too. After "--"
// the words are operands, and "-- --help" does not.
bool WantsHelp(int argc, char **argv) {
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0)
            return false;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return true;
    }
    return false;
}

// The name is given with its dashes, as ParseArgs stores it. An option not given and one given
// with an empty value both return "", so look in opts itself to tell them apart.
std::string Args::Value(const char *name) const {
    const auto it = opts.find(name);
    return it == opts.end() ? std::string() : it->second;
}

// Sorts the arguments into operands and options, which may be mixed in any order. On false the
// message is already printed and *pStatus holds the exit status; on true *pStatus is untouched.
// pArgs may be partly filled after a failure.
bool ParseArgs(const std::string &cmd, int argc, char **argv, const std::vector<Option> &options, Args *pArgs,
               int *pStatus) {
    bool inOptions = true;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // An empty argument and a lone "-" are operands, as is everything after "--", even when it
        // starts with a dash.
        if (!inOptions || a == "-" || a.empty() || a[0] != '-') {
            pArgs->operands.push_back(a);
            continue;
        }
        if (a == "--") {
            inOptions = false;
            continue;
        }
        std::string value;
        bool hasValue = false;
        const std::string::size_type eq = a.find('=');
        // Only long options split, at the first "=": "--name=a=b" gives "--name" with the value
        // "a=b". A short "-x=1" is looked up whole.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            hasValue = true;
        }
        const Option *opt = nullptr;
        // Names must match in full; an abbreviated option is unknown.
        for (const Option &o : options)
            if (a == o.name)
                opt = &o;
        if (!opt) {
            *pStatus = UsageError(cmd, "unknown option " + a);
            return false;
        }
        if (opt->takesValue && !hasValue) {
            if (i + 1 >= argc) {
                *pStatus = UsageError(cmd, "option " + a + " needs a value");
                return false;
            }
            // The next argument is taken whatever it looks like, "--" included, and the raised
            // index keeps the loop from reading it again.
            value = argv[++i];
        } else if (!opt->takesValue && hasValue) {
            *pStatus = UsageError(cmd, "option " + a + " takes no value");
            return false;
        }
        // An option given twice keeps its last value. A flag is stored with an empty value, so its
        // presence in opts is what counts.
        pArgs->opts[a] = value;
    }
    return true;
}

// On false the reason has already been printed through Failure, so the caller only has to return
// its status. *pShare is complete only on true.
bool LookUpShare(const std::string &name, ShareInfo *pShare) {
    // Without this an older record could be taken for the outcome of this look-up when the code is
    // compared with ERR_NOT_FOUND.
    ClearError();
    PVORNSHARE pRecord = nullptr;
    if (VORNShareGet(name.c_str(), &pRecord) < 0 || !pRecord) {
        if (VLIBCErrGet() == ERR_NOT_FOUND)
            Failure("no such share: " + name + " (not in " + std::string(VLIBCSysRoot()) + "/etc/vornshare.conf)");
        else
            Failure("cannot read the share record of " + name);
        return false;
    }
    // Everything needed is taken from the record before VORNShareFree; pRecord must not be read
    // after that.
    pShare->name = pRecord->szName;
    pShare->path = pRecord->szPath;
    pShare->recycleBin = pRecord->blRecycleBin != 0;
    pShare->adminOnly = pRecord->blRecycleBinAdminOnly != 0;
    VORNShareFree(pRecord);
    // "/data/docs//" becomes "/data/docs", so names can be joined with a single slash. The size
    // test keeps a bare "/" from becoming empty.
    while (pShare->path.size() > 1 && pShare->path.back() == '/')
        pShare->path.pop_back();
    if (pShare->path.empty() || pShare->path[0] != '/') {
        Failure("share " + name + " has no absolute path in the share file");
        return false;
    }
    return true;
}

// Checks that the path exists and is a directory. O_PATH needs no read permission on the directory
// itself, so true does not promise that its contents can be listed.
bool ShareDirUsable(const ShareInfo &share) {
    const int fd = open(share.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    // Kept at once, as the calls below may change errno and the choice of message depends on it.
    const int err = errno;
    ClearError();
    VORNCLI_ERR(ERR_OPEN_FAILED);
    const std::string head = "share " + share.name + ": its directory " + share.path;
    if (err == ENOENT)
        Failure(head + " is missing");
    else if (err == ENOTDIR)
        Failure(head + " is not a directory");
    else
        Failure(head + " cannot be opened: " + strerror(err));
    return false;
}

// Works on the text alone and follows no links: "a//./b/" becomes "a/b". Any ".." component is
// refused, even in "a/../b", which would stay inside. *pOut is written only on success, *pWhy only
// on failure.
bool CleanRelativePath(const std::string &in, std::string *pOut, std::string *pWhy) {
    if (!in.empty() && in[0] == '/') {
        *pWhy = "give a path relative to the share, not " + in;
        return false;
    }
    std::string out;
    std::string::size_type pos = 0;
    // With <= an empty input still passes once, yields one empty component and ends in the "names
    // the share itself" refusal. After the last component pos is size + 1, which ends the loop.
    while (pos <= in.size()) {
        std::string::size_type end = in.find('/', pos);
        if (end == std::string::npos)
            end = in.size();
        const std::string comp = in.substr(pos, end - pos);
        if (comp == "..") {
            *pWhy = "a path with \"..\" leaves the share: " + in;
            return false;
        }
        if (!comp.empty() && comp != ".")
            out += (out.empty() ? "" : "/") + comp;
        pos = end + 1;
    }
    if (out.empty()) {
        *pWhy = "the path names the share itself: '" + in + "'";
        return false;
    }
    *pOut = out;
    return true;
}

// Looks only at the first component, so rel should be in the form CleanRelativePath gives; with a
// leading "./" the component compared would be ".". A longer name that merely begins with kBinName
// does not match.
bool InBin(const std::string &rel, bool caseless) {
    const std::string first = rel.substr(0, rel.find('/'));
    return caseless ? strcasecmp(first.c_str(), kBinName) == 0 : first == kBinName;
}

// Local time. A value that cannot be broken down into a date is shown as its plain number of
// seconds.
std::string FormatTime(time_t t) {
    struct tm tmv;
    char buf[64];
    if (!localtime_r(&t, &tmv) || strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv) == 0)
        return std::to_string(static_cast<long long>(t));
    return buf;
}

std::string FormatSize(unsigned long long bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes) / 1024.0;
    size_t u = 0;
    // 1536 bytes gives "1.5 KiB". The largest 64-bit count comes to about 16 EiB, so the table is
    // long enough; the index test guards it if units are removed.
    while (v >= 1024.0 && u + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f %s", v, kUnits[u]);
    return buf;
}

// Takes whole seconds since the epoch, a date, or a date and time joined by "T" or a blank; dates
// are local time. "2026-02-01" fails the number test because strtoll stops at the first inner
// dash, and so goes on to strptime.
bool ParseTime(const std::string &text, time_t *pTime) {
    if (text.empty())
        return false;
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(s, &end, 10);
    if (errno == 0 && end && *end == '\0') {
        *pTime = static_cast<time_t>(v);
        // Casting back shows whether the number survived a time_t narrower than long long.
        return static_cast<long long>(*pTime) == v;
    }
    struct tm tmv;
    // Zeroed fields make a date without a time mean midnight.
    memset(&tmv, 0, sizeof(tmv));
    const char *rest = strptime(s, "%Y-%m-%d", &tmv);
    // tm_year counts from 1900, so earlier years are refused.
    if (!rest || tmv.tm_year < 0)
        return false;
    if (*rest == 'T' || *rest == ' ') {
        rest = strptime(rest + 1, "%H:%M:%S", &tmv);
        if (!rest)
            return false;
    }
    if (*rest != '\0')
        return false;
    // Reject what strptime took but mktime would move (2026-02-31).
    const int mday = tmv.tm_mday, mon = tmv.tm_mon;
    // -1 has mktime work out whether daylight saving time applies on that date.
    tmv.tm_isdst = -1;
    const time_t t = mktime(&tmv);
    // mktime turns 2026-02-31 into March 3, so the month no longer matches. Its error value is
    // also the second before the epoch, which can therefore be given only as the number -1.
    if (t == static_cast<time_t>(-1) || tmv.tm_mday != mday || tmv.tm_mon != mon)
        return false;
    *pTime = t;
    return true;
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (shortest form, no
// surrogate, at most U+10FFFF), or 0 when the byte there starts none.
size_t Utf8Length(const std::string &s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned int cp;
    if (c < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms of ASCII, and bytes above F4 only code points past
    // U+10FFFF, so neither is accepted as a first byte.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is refused before its missing bytes are read.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (t & 0x3F);
    }
    // Refuses what the first byte alone cannot rule out: E0 80 80 is overlong, ED A0 80 gives the
    // surrogate D800, F4 90 80 80 gives 0x110000.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

void PutHex(std::string *pOut, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    *pOut += "\\x";
    *pOut += kHex[c >> 4];
    *pOut += kHex[c & 15];
}

}  // namespace

// Makes a string fit for one line of output. A newline becomes \x0a, and a backslash becomes \x5c,
// so a name that really contains the text "\x0a" still reads differently.
std::string LineText(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8Length(s, i);
        // Control characters (C0, DEL, and C1, which is two bytes in UTF-8)
        // and the escape character itself are written as their bytes.
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
        // A malformed byte has n == 0 and is written and skipped as one byte. U+0085 has n == 2
        // and comes out as \xc2\x85.
        if (n == 0 || c < 0x20 || c == 0x7F || c == '\\' || c1) {
            for (size_t k = 0; k < (n ? n : 1); ++k)
                PutHex(&out, static_cast<unsigned char>(s[i + k]));
            i += n ? n : 1;
            continue;
        }
        out.append(s, i, n);
        i += n;
    }
    return out;
}

// Returns the value with its surrounding quotes, ready to be put into a JSON line.
std::string JsonString(const std::string &s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Well-formed UTF-8 as it is; a byte that is none as the code
            // point of its value, so the line stays JSON.
            const size_t n = Utf8Length(s, i);
            if (n) {
                out.append(s, i, n);
                // The loop adds the last step itself, hence n - 1.
                i += n - 1;
            } else {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace vorncli
