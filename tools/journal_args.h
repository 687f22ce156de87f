// The TIME and USER arguments of the commands that read the deletion
// journal, and the names shown for the uids it holds.
#ifndef VORN_TOOL_JOURNAL_ARGS_H
#define VORN_TOOL_JOURNAL_ARGS_H

#include <sys/types.h>
#include <time.h>

#include <string>

namespace vorncli {

// TIME as the journal's commands take it: seconds since the epoch
// ("1769860800"), a local date ("2026-01-31", its midnight), a local date and
// time ("2026-01-31 12:00", "2026-01-31 12:00:30"; "T" in place of the space
// too), or a time before now: a count and a unit, "10m", "2h", "3d" (also
// "30s", "1w"). False, with the reason in *pWhy, for anything else.
bool ParseTimeArg(const std::string &text, time_t now, time_t *pTime, std::string *pWhy);

// USER by name (the platform's passwd: $VORN_SYSROOT/etc/passwd, and the
// system's user database when the platform root is "/") or by number. False,
// with the reason in *pWhy, for a name nobody has or a number that is no uid.
bool ParseUserArg(const std::string &text, uid_t *pUid, std::string *pWhy);

// The name of uid, or its number when it has none.
std::string UserLabel(uid_t uid);

}  // namespace vorncli

#endif
