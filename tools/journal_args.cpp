// TIME and USER for the commands that read the deletion journal.
#include "journal_args.h"

#include <ctype.h>
#include <errno.h>
#include <fnmatch.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "vlibc.h"

namespace vorncli {
namespace {

// Turns the values of --by, --since, --until and --path into a JournalFilter, and tests journal
// records against it. ParseJournalFilter passes each given option to ParseJournalUser or
// ParseJournalTime and stops at the first bad one. User lookups in both directions share one
// table, loaded at the first need and kept for the life of the process, so later edits of the
// passwd file are not seen.
bool AllDigits(const std::string &s, size_t from, size_t n) {
    // A range past the end is false, but an empty range (n = 0) is true, so callers must rule out
    // empty text themselves.
    if (from + n > s.size())
        return false;
    for (size_t i = from; i < from + n; ++i)
        if (!isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" ("T" for the
// blank too), in local time: the forms of ParseTime, and minutes alone.
bool ParseDate(const std::string &s, time_t *pTime) {
    // The length is tested before s[4] and s[7] are read.
    if (!(AllDigits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && AllDigits(s, 5, 2) && s[7] == '-' &&
          AllDigits(s, 8, 2)))
        return false;
    std::string form = s;
    // "2026-01-31 12:00" has 16 characters and becomes the 19 of "2026-01-31 12:00:00".
    if (form.size() == 16)
        form += ":00";
    // Only lengths and digit positions are checked here; the characters at 10, 13 and 16 and the
    // ranges of the numbers are left to ParseTime.
    if (form.size() != 10 && !(form.size() == 19 && AllDigits(form, 11, 2) && AllDigits(form, 14, 2) &&
                               AllDigits(form, 17, 2)))
        return false;
    return ParseTime(form, pTime);
}

// One line of a passwd file: name and uid.
bool PasswdLine(const std::string &line, std::string *pName, uid_t *pUid) {
    const std::string::size_type c1 = line.find(':');
    // A missing colon carries npos on to c3, so the one test of c3 below covers all three.
    const std::string::size_type c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    const std::string::size_type c3 = c2 == std::string::npos ? c2 : line.find(':', c2 + 1);
    // For "root:x:0:0:" the colons are at 4, 6 and 8, and the uid is the one character at 7. An
    // empty name or uid is refused.
    if (c3 == std::string::npos || c1 == 0 || c3 == c2 + 1)
        return false;
    const std::string uid = line.substr(c2 + 1, c3 - c2 - 1);
    // Ten digits are enough for a 32-bit uid and cannot overflow strtoull, so errno needs no
    // check.
    if (!AllDigits(uid, 0, uid.size()) || uid.size() > 10)
        return false;
    const unsigned long long v = strtoull(uid.c_str(), nullptr, 10);
    if (v > std::numeric_limits<uid_t>::max())
        return false;
    *pName = line.substr(0, c1);
    *pUid = static_cast<uid_t>(v);
    return true;
}

// The platform's users ($VORN_SYSROOT/etc/passwd), read once: name -> uid,
// uid -> first name. A listing names a user per row.
struct Users {
    std::map<std::string, uid_t> byName;
    std::map<uid_t, std::string> byUid;
};

const Users &PlatformUsers() {
    static const Users users = [] {
        Users u;
        const std::string root = VLIBCSysRoot();
        const std::string path = (root == "/" ? std::string() : root) + "/etc/passwd";
        FILE *f = fopen(path.c_str(), "re");
        // The empty tables are kept too: the file is not tried again in this process.
        if (!f)
            return u;
        char *line = nullptr;
        size_t cap = 0;
        for (ssize_t n; (n = getline(&line, &cap, f)) > 0;) {
            std::string l(line, static_cast<size_t>(n));
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            std::string name;
            uid_t uid = 0;
            if (!PasswdLine(l, &name, &uid))
                continue;
            // emplace keeps the first entry of a key. Where two names share a uid, both are found
            // by name, but the uid gives the name listed first.
            u.byName.emplace(name, uid);
            u.byUid.emplace(uid, name);
        }
        free(line);
        fclose(f);
        return u;
    }();
    return users;
}

// The system's user database stands for the platform's only when the
// platform root is the system's own.
bool SystemRoot() {
    return strcmp(VLIBCSysRoot(), "/") == 0;
}

}  // namespace

bool ParseJournalTime(const std::string &text, time_t now, time_t *pTime, std::string *pWhy) {
    const std::string bad = "not a time: '" + text +
                            "' (give seconds since the epoch, 2026-01-31, \"2026-01-31 12:00[:00]\" or a span "
                            "ago as 10m, 2h, 3d)";
    if (text.empty() || text.size() > 32) {
        *pWhy = bad;
        return false;
    }
    // Digits alone are taken as seconds before any other form is tried, so "20260131" is not read
    // as a date.
    if (AllDigits(text, 0, text.size())) {
        // strtoll reports overflow through errno, which it never clears itself. The cast there and
        // back refuses values that time_t cannot hold.
        errno = 0;
        const long long v = strtoll(text.c_str(), nullptr, 10);
        if (errno != 0 || static_cast<long long>(static_cast<time_t>(v)) != v) {
            *pWhy = bad;
            return false;
        }
        *pTime = static_cast<time_t>(v);
        return true;
    }
    const char unit = text.back();
    // At least two characters, since AllDigits would accept the empty number of a lone "h".
    if (text.size() >= 2 && AllDigits(text, 0, text.size() - 1) && strchr("smhdw", unit)) {
        const long long per = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 604800;
        errno = 0;
        const long long v = text.size() - 1 > 12 ? -1 : strtoll(text.substr(0, text.size() - 1).c_str(), nullptr, 10);
        // Dividing the limit by the unit, rather than multiplying v, keeps v * per from
        // overflowing. With now = 1767225600 the limit is 33389625600 seconds, so "55207w" passes
        // and "55208w" does not. "2h" gives now - 7200.
        if (v < 0 || errno != 0 || v > (static_cast<long long>(now) + 86400LL * 366 * 1000) / per) {
            *pWhy = "a span too long: '" + text + "'";
            return false;
        }
        *pTime = now - static_cast<time_t>(v * per);
        return true;
    }
    if (ParseDate(text, pTime))
        return true;
    *pWhy = bad;
    return false;
}

bool ParseJournalUser(const std::string &text, uid_t *pUid, std::string *pWhy) {
    // A number wins over a user name made of digits, and is not looked up. Longer numbers, and
    // 4294967295, go on to the search by name.
    if (!text.empty() && text.size() <= 10 && AllDigits(text, 0, text.size())) {
        const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
        if (v < std::numeric_limits<uid_t>::max()) {  // (uid_t)-1 is no one's
            *pUid = static_cast<uid_t>(v);
            return true;
        }
    }
    const Users &users = PlatformUsers();
    const auto it = users.byName.find(text);
    if (it != users.byName.end()) {
        *pUid = it->second;
        return true;
    }
    std::vector<char> buf(16384);
    struct passwd pw, *pPw = nullptr;
    // getpwnam_r also returns 0 when there is no such user; only pPw tells the two apart.
    if (SystemRoot() && !text.empty() && getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &pPw) == 0 && pPw) {
        *pUid = pPw->pw_uid;
        return true;
    }
    *pWhy = "no such user: '" + text + "' (give a user name or a uid)";
    return false;
}

std::string JournalUserName(uid_t uid) {
    const Users &users = PlatformUsers();
    const auto it = users.byUid.find(uid);
    if (it != users.byUid.end())
        return it->second;
    static std::map<uid_t, std::string> seen;  // the system's answers, asked once a uid
    const auto found = seen.find(uid);
    if (found != seen.end())
        return found->second;
    std::string label = std::to_string(uid);
    std::vector<char> buf(16384);
    struct passwd pw, *pPw = nullptr;
    // pw_name points into buf, so it is copied into label before buf goes.
    if (SystemRoot() && getpwuid_r(uid, &pw, buf.data(), buf.size(), &pPw) == 0 && pPw)
        label = pPw->pw_name;
    // A uid without a name is kept as its number, so it is not asked for again either.
    seen.emplace(uid, label);
    return label;
}

bool JournalFilter::Matches(const vornrecycle::JournalRecord &r) const {
    if (hasBy && r.uid != by)
        return false;
    // Both bounds are inclusive: a record made exactly at since or until is selected.
    if (hasSince && r.time < static_cast<int64_t>(since))
        return false;
    if (hasUntil && r.time > static_cast<int64_t>(until))
        return false;
    if (!glob.empty() && fnmatch(glob.c_str(), r.origRel.c_str(), FNM_PATHNAME) != 0)
        return false;
    return true;
}

bool ParseJournalFilter(const std::string &cmd, const Args &a, JournalFilter *pFilter, int *pStatus) {
    // Filled locally and copied out at the end, so *pFilter is unchanged when an option is bad.
    JournalFilter f;
    std::string why;
    // One clock reading serves both bounds: --since 2h --until 1h spans exactly 3600 seconds.
    const time_t now = time(nullptr);
    if (a.Has("--by")) {
        f.hasBy = true;
        if (!ParseJournalUser(a.Value("--by"), &f.by, &why)) {
            *pStatus = UsageError(cmd, "--by: " + why);
            return false;
        }
    }
    if (a.Has("--since")) {
        f.hasSince = true;
        if (!ParseJournalTime(a.Value("--since"), now, &f.since, &why)) {
            *pStatus = UsageError(cmd, "--since: " + why);
            return false;
        }
    }
    if (a.Has("--until")) {
        f.hasUntil = true;
        if (!ParseJournalTime(a.Value("--until"), now, &f.until, &why)) {
            *pStatus = UsageError(cmd, "--until: " + why);
            return false;
        }
    }
    if (a.Has("--path")) {
        f.glob = a.Value("--path");
        // Matches takes an empty glob as every path, so an empty pattern would silently select
        // everything.
        if (f.glob.empty()) {
            *pStatus = UsageError(cmd, "--path: give a pattern");
            return false;
        }
    }
    *pFilter = f;
    return true;
}

}  // namespace vorncli
