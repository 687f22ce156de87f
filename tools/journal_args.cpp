// TIME and USER arguments, and user names for uids.
#include "journal_args.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "internal/unique.h"
#include "vlibc.h"

namespace vorncli {
namespace {

// The platform's users, read once: name -> uid, uid -> first name.
struct Users {
    bool loaded = false;
    std::map<std::string, uid_t> byName;
    std::map<uid_t, std::string> byUid;
};

Users &PlatformUsers() {
    static Users users;
    if (users.loaded)
        return users;
    users.loaded = true;
    const char *root = VLIBCSysRoot();
    std::string path = root && *root ? root : "/";
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    path += path == "/" ? "etc/passwd" : "/etc/passwd";
    std::string content;
    {
        vornrecycle::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat st;
        if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return users;
        char buf[65536];
        for (ssize_t got; (got = read(fd.get(), buf, sizeof(buf))) > 0;)
            content.append(buf, static_cast<size_t>(got));
    }
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-')
            continue;
        const size_t c1 = line.find(':');
        const size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c1 == std::string::npos || c1 == 0 || c2 == std::string::npos)
            continue;
        const size_t c3 = line.find(':', c2 + 1);
        const std::string num = line.substr(c2 + 1, c3 == std::string::npos ? c3 : c3 - c2 - 1);
        if (num.empty() || num.size() > 10 || num.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const unsigned long long v = strtoull(num.c_str(), nullptr, 10);
        if (v > 0xFFFFFFFEull)
            continue;
        const std::string name = line.substr(0, c1);
        const uid_t uid = static_cast<uid_t>(v);
        users.byName.emplace(name, uid);
        users.byUid.emplace(uid, name);
    }
    return users;
}

// The system's user database stands for the platform's only when the
// platform root is the system's own.
bool SystemRoot() {
    const char *root = VLIBCSysRoot();
    return !root || !*root || strcmp(root, "/") == 0;
}

}  // namespace

bool ParseTimeArg(const std::string &text, time_t now, time_t *pTime, std::string *pWhy) {
    const std::string bad = "not a time: '" + text +
                            "' (give seconds since the epoch, 2026-01-31, \"2026-01-31 12:00[:00]\" or 10m, 2h, 3d ago)";
    if (text.empty()) {
        *pWhy = bad;
        return false;
    }
    // A count and a unit: that long before now.
    const char unit = text.back();
    const char *const kUnits = "smhdw";
    if (text.size() >= 2 && strchr(kUnits, unit) && text.find_first_not_of("0123456789") == text.size() - 1) {
        const std::string digits = text.substr(0, text.size() - 1);
        static const long long kSeconds[] = {1, 60, 3600, 86400, 7 * 86400};
        const long long per = kSeconds[strchr(kUnits, unit) - kUnits];
        if (digits.size() > 12) {
            *pWhy = "too long ago: " + text;
            return false;
        }
        const long long n = strtoll(digits.c_str(), nullptr, 10);
        if (n > (static_cast<long long>(now) + 0x7FFFFFFFll) / per) {
            *pWhy = "too long ago: " + text;
            return false;
        }
        *pTime = static_cast<time_t>(static_cast<long long>(now) - n * per);
        return true;
    }
    // "2026-01-31 12:00" and "2026-01-31 12:00:30": the date and time forms
    // ParseTime takes have seconds and "T".
    std::string form = text;
    if (form.size() == 16 && (form[10] == ' ' || form[10] == 'T') && form[13] == ':')
        form += ":00";
    if (form.size() == 19 && form[10] == ' ')
        form[10] = 'T';
    if (!ParseTime(form, pTime)) {
        *pWhy = bad;
        return false;
    }
    return true;
}

bool ParseUserArg(const std::string &text, uid_t *pUid, std::string *pWhy) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        errno = 0;
        const unsigned long long v = text.size() <= 10 ? strtoull(text.c_str(), nullptr, 10) : ~0ull;
        if (errno != 0 || v > 0xFFFFFFFEull) {
            *pWhy = "not a uid: " + text;
            return false;
        }
        *pUid = static_cast<uid_t>(v);
        return true;
    }
    const Users &users = PlatformUsers();
    const auto it = users.byName.find(text);
    if (it != users.byName.end()) {
        *pUid = it->second;
        return true;
    }
    if (SystemRoot() && !text.empty()) {
        struct passwd pw, *pPw = nullptr;
        std::vector<char> buf(16384);
        if (getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &pPw) == 0 && pPw) {
            *pUid = pPw->pw_uid;
            return true;
        }
    }
    *pWhy = "no such user: '" + text + "'";
    return false;
}

std::string UserLabel(uid_t uid) {
    static std::map<uid_t, std::string> seen;
    const auto found = seen.find(uid);
    if (found != seen.end())
        return found->second;
    std::string label;
    const Users &users = PlatformUsers();
    const auto it = users.byUid.find(uid);
    if (it != users.byUid.end()) {
        label = it->second;
    } else if (SystemRoot()) {
        struct passwd pw, *pPw = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &pPw) == 0 && pPw)
            label = pPw->pw_name;
    }
    if (label.empty())
        label = std::to_string(static_cast<unsigned long>(uid));
    seen.emplace(uid, label);
    return label;
}

}  // namespace vorncli
