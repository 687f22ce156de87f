// vornrecycle settings: the enabled and administrators-only flags of a
// share, and the switch of the home bins.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "cli.h"
#include "vlibc.h"
#include "vornrecycle.h"

namespace vorncli {

// Handles "get" and "set" for recycle bin flags, taking the words after the subcommand. The
// argument count and the name "home" decide the path: the short form goes to the single home-bin
// switch, the full form to one flag of a share. Both paths turn yes/no into 1/0 for the library
// and back again for printing. Bad wording ends in UsageError, and a failed library call ends in
// Failure with a text naming the setting and its file.
const char kSettingsHelp[] =
    "Reads or changes whether SHARE has a recycle bin (enabled) and whether its\n"
    "bin is for administrators only (admin-only); the flags live in the share\n"
    "records. \"home\" stands for the bins of all users' homes: its one switch is\n"
    "enable_homeshare_recyclebin in /etc/vorninfo.conf. get prints yes or no.\n";

namespace {

// An absolute platform path below the platform root, for messages.
std::string PlatformPath(const char *szAbs) {
    // A root of "/" is not prepended, since "/" plus "/etc/vorninfo.conf" would give a double
    // slash; a root of "/mnt/x" gives "/mnt/x/etc/vorninfo.conf".
    const std::string root = VLIBCSysRoot();
    return root == "/" ? szAbs : root + szAbs;
}

// Matches exactly and case-sensitively, so "Yes" or "1" is refused; *pValue is left untouched on
// false.
bool ParseYesNo(const char *sz, int *pValue) {
    if (strcmp(sz, "yes") == 0)
        *pValue = 1;
    else if (strcmp(sz, "no") == 0)
        *pValue = 0;
    else
        return false;
    return true;
}

int PrintYesNo(int value, const std::string &what) {
    // HomeSwitch passes the getter's result straight in, so an error code such as -1 is caught
    // here and never printed as "no".
    if (value != 0 && value != 1)
        return Failure("cannot read " + what + ": the check gave " + std::to_string(value));
    printf("%s\n", value == 1 ? "yes" : "no");
    return 0;
}

const char kHomeSwitchWhat[] = "the home-bin switch enable_homeshare_recyclebin in ";

int HomeSwitch(bool blSet, const char *szValue) {
    const std::string what = kHomeSwitchWhat + PlatformPath("/etc/vorninfo.conf");
    ClearError();
    if (!blSet)
        return PrintYesNo(VORNRecycleHomeShareStatusGet(), what);
    int value = 0;
    if (!ParseYesNo(szValue, &value))
        return UsageError("settings", std::string("say yes or no, not '") + szValue + "'");
    if (VORNRecycleHomeShareStatusSet(value) < 0)
        return Failure("cannot write " + what);
    printf("home bins: %s\n", value ? "yes" : "no");
    return 0;
}

int ShareFlag(bool blSet, const char *szShare, const char *szKey, const char *szValue) {
    const bool enabled = strcmp(szKey, "enabled") == 0;
    if (!enabled && strcmp(szKey, "admin-only") != 0)
        return UsageError("settings", std::string("unknown setting '") + szKey + "': say enabled or admin-only");
    int given = 0;
    // Checked before the share lookup, so a misspelt value is reported as a usage error even when
    // the share does not exist.
    if (blSet && !ParseYesNo(szValue, &given))
        return UsageError("settings", std::string("say yes or no, not '") + szValue + "'");
    // "home" with a flag is the library's own name for the home-bin switch.
    ShareInfo share;
    // "home" in any letter case skips the lookup and reaches the library calls under that name.
    if (strcasecmp(szShare, "home") != 0 && !LookUpShare(szShare, &share))
        return 1;
    const std::string what = std::string("the flag ") + szKey + " of share " + szShare + " (share records in " +
                             PlatformPath("/etc/vornshare.conf") + ")";
    ClearError();
    if (!blSet) {
        int value = 0;
        const int rc = enabled ? VORNRecycleStatusGet(szShare, &value) : VORNRecycleAdminOnlyStatusGet(szShare, &value);
        if (rc != 0)
            return Failure("cannot read " + what);
        return PrintYesNo(value, what);
    }
    int value = 0;
    if (!ParseYesNo(szValue, &value))
        return UsageError("settings", std::string("say yes or no, not '") + szValue + "'");
    const int rc = enabled ? VORNRecycleStatusSet(szShare, value) : VORNRecycleAdminOnlyStatusSet(szShare, value);
    if (rc != 0)
        return Failure("cannot write " + what);
    printf("share %s: %s %s\n", szShare, szKey, value ? "yes" : "no");
    return 0;
}

}  // namespace

int CmdSettings(int argc, char **argv) {
    if (argc < 2)
        return UsageError("settings", "say get or set, and a share");
    // argv[0] is the verb, not the program name.
    const bool blSet = strcmp(argv[0], "set") == 0;
    if (!blSet && strcmp(argv[0], "get") != 0)
        return UsageError("settings", std::string("say get or set, not '") + argv[0] + "'");
    const char *szShare = argv[1];
    const int nWant = blSet ? 4 : 3;
    // One argument fewer than the full form is accepted only for home: "get home" has 2 (3 - 1),
    // "set home yes" has 3 (4 - 1). "get home enabled" has 3 and goes on to ShareFlag.
    if (argc == nWant - 1 && strcasecmp(szShare, "home") == 0)
        return HomeSwitch(blSet, blSet ? argv[2] : nullptr);
    if (argc != nWant)
        return UsageError("settings", blSet ? "say: set SHARE enabled|admin-only yes|no, or set home yes|no"
                                            : "say: get SHARE enabled|admin-only, or get home");
    // The count check above guarantees argv[2], and argv[3] for set; get passes a null value,
    // which ShareFlag must not parse.
    return ShareFlag(blSet, szShare, argv[2], blSet ? argv[3] : nullptr);
}

}  // namespace vorncli
