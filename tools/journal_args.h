// The options of the commands that read a bin's deletion journal: who
// (--by USER), when (--since/--until TIME) and which paths (--path GLOB).
#ifndef VORN_TOOL_JOURNAL_ARGS_H
#define VORN_TOOL_JOURNAL_ARGS_H

#include <sys/types.h>
#include <time.h>

#include <string>

#include "cli.h"
#include "internal/recycle_journal.h"

namespace vorncli {

// TIME as the journal commands take it: seconds since the epoch
// ("1767225600"), a date ("2026-01-01", local midnight), a date and time
// ("2026-01-01 12:30", "2026-01-01 12:30:05", also with "T" between them,
// local time), or a span ago from now ("90s", "10m", "2h", "3d", "1w"). False
// with *pWhy for anything else (a date that does not exist, a span that
// overflows).
bool ParseJournalTime(const std::string &text, time_t now, time_t *pTime, std::string *pWhy);

// USER: a name of the platform's user database ($VORN_SYSROOT/etc/passwd,
// then the system's when the platform root is "/"), or a number (a uid need not have a name). False with
// *pWhy for an unknown name.
bool ParseJournalUser(const std::string &text, uid_t *pUid, std::string *pWhy);

// The user's name for uid as ParseJournalUser finds it, else its number.
std::string JournalUserName(uid_t uid);

// What --by, --since, --until and --path select of the journal's records.
struct JournalFilter {
    bool hasBy = false;
    uid_t by = 0;
    bool hasSince = false;
    time_t since = 0;
    bool hasUntil = false;
    time_t until = 0;
    std::string glob;  // fnmatch with FNM_PATHNAME on the original path; "" for every path

    // Whether r (a record of a file entering the bin, or leaving it) is
    // selected: its uid, its time within [since, until], its original path.
    bool Matches(const vornrecycle::JournalRecord &r) const;
};

// Reads --by, --since, --until and --path of a (parsed with those options
// taking values). On a bad value prints the usage error of cmd and returns
// false with *pStatus = 2.
bool ParseJournalFilter(const std::string &cmd, const Args &a, JournalFilter *pFilter, int *pStatus);

}  // namespace vorncli

#endif
