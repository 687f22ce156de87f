// vornrecycle: the administrator's command line over libvornrecycle.
//
// A command is one entry of kCommands: its name, its arguments, a one-line
// summary for "vornrecycle --help", the text of "vornrecycle NAME --help",
// and its function. main prints the help texts, so the functions only parse
// what they take.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <string>

#include "cli.h"

namespace {

using vorncli::Command;

// Turns a command line into one call of a command function. main takes the leading quiet options,
// sets up logging and stdout, answers the built-in words itself, then looks the command up in
// kCommands and either prints its help or runs it with the arguments after its name. The usage
// text is built from the same table, which also goes to the manual page and completion printers,
// so a new entry can be run and is listed without a change to main. The function's status becomes
// the exit status, unless it is 0 and the output could not be written.
const Command kCommands[] = {
    {"mkbin", "SHARE|home [--caseless] [--other-homes] [--deeper-homes] [--reset-rights]",
     "create the recycle bin of a share, or of every user home",
     "Creates SHARE/#recycle with its desktop.ini, with the rights the share\n"
     "record asks for (recyclebin_admin_only). \"home\" makes the bins of the\n"
     "users' homes; --other-homes adds the other home directories of the homes\n"
     "share, --deeper-homes those below @DH- directories. A share whose bin is\n"
     "off (recyclebin=no) is refused. An existing bin is left as it is;\n"
     "--reset-rights gives existing bins again the rights of the share record\n"
     "(after recyclebin_admin_only changed).\n",
     vorncli::CmdMkbin},
    {"delete", "SHARE RELATIVE_PATH... [--permanent] [--caseless] [--keep-dirs DIR,...] [--]",
     "move files or directory trees of a share into its bin",
     "Moves each file or directory tree at RELATIVE_PATH of the share named\n"
     "SHARE into the share's bin, with the rights of the share record\n"
     "(recyclebin, recyclebin_admin_only). A path inside the bin (#recycle/...)\n"
     "is deleted for good and needs --permanent; so does every path of a share\n"
     "whose bin is off. A tree moves file by file; mount points in it stay\n"
     "where they are, and so do the directories of --keep-dirs (paths relative\n"
     "to the share, comma-separated). Files the share record excludes\n"
     "(recyclebin_exclude patterns, recyclebin_exclude_below size) are deleted\n"
     "for good with your rights, also inside a tree, each with a line saying\n"
     "so. Goes on after a failure; exits 1 when any path failed. Moving needs\n"
     "root.\n",
     vorncli::CmdDelete},
    {"dtime", "get FILE | set FILE [TIME]", "read or write the deletion stamp of a file",
     "get prints the deletion stamp of FILE; set writes it (default: now).\n"
     "TIME is seconds since the epoch, a date 2026-01-31 (midnight) or a date\n"
     "and time 2026-01-31T12:00:00, in local time.\n",
     vorncli::CmdDtime},
    {"list", "SHARE|home [--by USER] [--since TIME] [--until TIME] [--path GLOB] [--sort time|size|path] [--json]",
     "show what lies in the bins, and who deleted it",
     "Lists every file in the bin of SHARE (\"home\": in the bins of all\n"
     "homes): its deletion time, its size, who deleted it as the bin's\n"
     "deletion journal says (the user's name, or the uid when it has none;\n"
     "\"?\" when the journal has no record of the file), and its path below the\n"
     "bin, followed by \"(from PATH)\" with the path it had in the share when\n"
     "that is another (a numbered copy, a replaced version). A file without a\n"
     "stamp shows the later of its modification and change times, marked\n"
     "\"(no stamp)\". Totals at the end. Control characters and bytes that\n"
     "are no UTF-8 in names are written \\xHH.\n"
     "--by USER (a name or a uid), --since TIME and --until TIME list the\n"
     "files the journal says entered the bin by that user, at or after, at or\n"
     "before that time, in the journal's order; a file is listed while it is\n"
     "still in the bin as the record left it. TIME is seconds since the epoch,\n"
     "a date 2026-01-31 (midnight), \"2026-01-31 12:00[:00]\" (local time), or\n"
     "a time ago: 10m, 2h, 3d. --path GLOB keeps the files whose original path\n"
     "matches GLOB (\"*\" does not match \"/\"). --sort time (oldest first),\n"
     "size (largest first) or path orders the rows of each bin. --json prints\n"
     "one JSON object per line and file, with times in seconds since the epoch\n"
     "and the fields by, uid and original (null without a record). Links are\n"
     "listed, never followed.\n",
     vorncli::CmdList},
    {"who", "SHARE PATH", "show the history of one path in the bin's deletion journal",
     "Tells each time the file at PATH (relative to the share, as it was\n"
     "there, or its path in the bin as list shows it) entered the bin of\n"
     "SHARE: when, whether it was deleted or a replaced version was kept, by\n"
     "whom, the program and its process when the mount gave them, and its\n"
     "path in the bin; then where it is now: still in the bin, left the bin\n"
     "(deleted for good, emptied, cleaned or restored, with the time), or gone\n"
     "with no record of it leaving. Exits 1 when the journal has nothing for\n"
     "PATH.\n",
     vorncli::CmdWho},
    {"alarms", "[SHARE|home] [--since TIME]", "show the mass-deletion alarms the bins' journals hold",
     "Lists the mass-deletion alarms raised for SHARE (for every share and\n"
     "home without it; \"home\" for the homes): when, the share, the user who\n"
     "deleted, the files and bytes counted and the window they fell in, oldest\n"
     "first per share. --since TIME (as list takes it) leaves out the older\n"
     "ones.\n",
     vorncli::CmdAlarms},
    {"restore",
     "SHARE|home USER (BIN_PATH [--to RELATIVE_PATH] | --path GLOB [-i] | -i) | home HOME_BIN_PATH [--to RELATIVE_PATH]",
     "move files or directories from the bin back into the share or home",
     "Moves BIN_PATH (a path below the bin, as list shows it) back into the\n"
     "share, to the same relative path or to --to RELATIVE_PATH. Missing parent\n"
     "directories are made; an existing file is never replaced: restore refuses\n"
     "and says what is in the way. The deletion stamps are removed and the\n"
     "file's attributes go with it. Runs with your own rights; as root, only\n"
     "where the file's owner could have put it herself. A numbered name in the\n"
     "bin (a_1.txt) comes back as it is; give --to for another name.\n"
     "\"home USER\" restores from the bin of USER's home (a home below the\n"
     "homes share, \"@DH-x/a/b\" for a deeper one) into that home; \"home\" and\n"
     "the path of a file in a home's bin, as list home shows it (the bin line\n"
     "and the file's path), does the same.\n"
     "--path GLOB restores every file of the bin whose original path matches\n"
     "GLOB (\"*\" does not match \"/\": docs/*.txt takes docs/a.txt only). -i\n"
     "shows a numbered list of those files (of every file in the bin without\n"
     "--path) and restores the ones you give on standard input: numbers, ranges\n"
     "as 3-7, or all. Each file goes back to its own path; a summary line says\n"
     "how many were restored, in the way and gone. Exits 1 when any was not\n"
     "restored.\n",
     vorncli::CmdRestore},
    {"undo", "SHARE [--by USER] [--since TIME] [--until TIME] [--path GLOB] [--replace-current] [--dry-run]",
     "put back what entered a share's bin in a span of time, as it was when the span began",
     "Reads the deletion journal of SHARE and puts back each file that entered\n"
     "its bin between --since and --until (by USER with --by; at an original\n"
     "path matching GLOB with --path, where \"*\" does not match \"/\"), each\n"
     "path as it was at --since: of the versions the bin took in that span\n"
     "(deletions and replaced versions), the oldest one still there. Missing\n"
     "parent directories are made with the owner, group and mode of their bin\n"
     "directories, and deletion stamps are removed. A file now at the path is\n"
     "never replaced: it is counted in the way, unless --replace-current, which\n"
     "first moves it into the bin (stamped and journaled like any deletion).\n"
     "--dry-run says what would be done and changes nothing. TIME is seconds\n"
     "since the epoch, 2026-01-31, \"2026-01-31 12:00[:00]\" (local time) or a\n"
     "span ago: 10m, 2h, 3d. USER is a name or a uid. Each file put back is\n"
     "recorded in the journal. A summary line says how many were restored, in\n"
     "the way and gone. Needs root; restores only where the file's owner could\n"
     "have put it herself. Exits 1 when any was not restored.\n",
     vorncli::CmdUndo},
    {"clean", vorncli::kCleanArgs, "clean the bin of a share, or the home bins, by age or by a byte budget",
     vorncli::kCleanHelp, vorncli::CmdClean},
    {"empty", "[SHARE|home] [--wait] [--dry-run] | home --foreground",
     "empty bins in a background job (all shares and homes without SHARE)",
     vorncli::kEmptyHelp, vorncli::CmdEmpty},
    {"empty-status", "[SHARE]", "say whether an emptying job runs", vorncli::kEmptyStatusHelp,
     vorncli::CmdEmptyStatus},
    {"empty-stop", "[SHARE]", "stop an emptying job", vorncli::kEmptyStopHelp, vorncli::CmdEmptyStop},
    {"settings", "get|set SHARE enabled|admin-only [yes|no] | get|set home [yes|no]",
     "read or change the bin settings of a share, or the home-bin switch", vorncli::kSettingsHelp,
     vorncli::CmdSettings},
    {"mount", "SHARE MOUNTPOINT [--caseless] [--foreground] [--permanent-deletes]",
     "show a share at a mount point where every deletion goes to the bin (FUSE)", vorncli::kMountHelp,
     vorncli::RunMount},
    {"umount", "MOUNTPOINT", "unmount a share mounted with mount", vorncli::kUmountHelp, vorncli::RunUmount},
    {"demo", "[--root DIR]", "build a sandbox platform and show what the library does in it",
     "Makes a new platform root (below $TMPDIR or /tmp, or the empty directory\n"
     "DIR) with shares and users, shows the library at work in it, and says\n"
     "where the sandbox is.\n",
     vorncli::RunDemo},
};

// Compares whole names in table order. Abbreviations do not match ("empty-s" finds nothing), and
// of two entries with the same name the first would win. Null means no such command, which main
// turns into a usage error.
const Command *FindCommand(const std::string &name) {
    // c has to be a reference into the table: the address of a copy would dangle as soon as the
    // function returned.
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// What "vornrecycle --help" says after the commands; the manual page's
// description too.
const char kGeneral[] =
    "\"vornrecycle COMMAND --help\" tells more. Shares are named as\n"
    "$VORN_SYSROOT/etc/vornshare.conf names them; the platform root is\n"
    "$VORN_SYSROOT (\"/\" when unset). Library messages go to the system log\n"
    "and to standard error; -q keeps them, and the cleaner's trace lines,\n"
    "off standard error.\n"
    "Exit status: 0 done, 1 failed, 2 bad usage.\n";

// Writes the usage line, the commands in table order, the options main answers itself, and
// kGeneral last.
void PrintUsage(FILE *out) {
    fputs("usage: vornrecycle [-q|--quiet] COMMAND [ARGS]\n\n", out);
    // Each entry takes two lines, the name with its arguments and then the indented summary: "
    // umount MOUNTPOINT" stands above "        unmount a share mounted with mount".
    for (const Command &c : kCommands)
        fprintf(out, "  %s %s\n        %s\n", c.name, c.args, c.summary);
    // These options have no entry in kCommands, since main handles them before it searches the
    // table, so this list is kept by hand and must change together with main.
    fputs("\n"
          "  --help, --version\n"
          "  --print-man, --print-completion  the manual page, the bash completion\n"
          "\n",
          out);
    fputs(kGeneral, out);
}

}  // namespace

int main(int argc, char **argv) {
    // Index of the first argument not yet taken; argv[0] is the program's name.
    int first = 1;
    bool quiet = false;
    // Takes quiet options only ahead of the command name, and repeating them does no harm. A -q
    // after the name stays among the command's own arguments. The bound is tested first because
    // argv[argc] is null and must not reach strcmp.
    while (first < argc && (strcmp(argv[first], "-q") == 0 || strcmp(argv[first], "--quiet") == 0)) {
        quiet = true;
        ++first;
    }
    // Set before c->run, so the flag has its final value by the time a command function could read
    // it.
    vorncli::g_quiet = quiet;
    // LOG_PERROR copies each syslog message to standard error; when quiet, the option word is 0
    // and messages go to the system log alone. openlog may keep the pointer to the name instead of
    // copying it, so the name must live as long as the process, as a literal does.
    openlog("vornrecycle", quiet ? 0 : LOG_PERROR, LOG_USER);
    // Has to come before anything is printed, since setvbuf is meant for a stream not yet used. It
    // matters when stdout is a pipe or a file, which would otherwise be fully buffered.
    setvbuf(stdout, nullptr, _IOLBF, 0);  // keep our lines in order with the library's on stderr
    // Catches a bare call as well as one with nothing but quiet options, and keeps the read of
    // argv[first] below within the arguments.
    if (first >= argc)
        return vorncli::UsageError("", "no command given");
    const std::string cmd = argv[first];
    // Compared before the table is searched, so an entry of kCommands named "help" could not be
    // reached. This is help for the whole tool; "list --help" has "list" as its command word and
    // is left to WantsHelp further down.
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        PrintUsage(stdout);
        return 0;
    }
    if (cmd == "--print-man" || cmd == "--print-completion") {
        // Both printers get the table as a pointer and a count, because an array passed to a
        // function loses its length; the sizeof division works only here, where kCommands is still
        // an array.
        if (cmd == "--print-man")
            vorncli::PrintManPage(stdout, kCommands, sizeof(kCommands) / sizeof(kCommands[0]), kGeneral);
        else
            vorncli::PrintCompletion(stdout, kCommands, sizeof(kCommands) / sizeof(kCommands[0]));
        // Both tests are needed: with line buffering an earlier line may have failed although the
        // last flush succeeds, and ferror still remembers it. A page cut short by a full disk
        // therefore exits 1, which a script that installs the page can check.
        return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
    }
    if (cmd == "--version") {
        printf("vornrecycle %s\n", VORN_VERSION);
        return 0;
    }
    const Command *c = FindCommand(cmd);
    if (!c) {
        // Only the wording depends on the dash: "--quite" is reported as an unknown option, "lst"
        // as an unknown command. An empty argument, as from an unset shell variable in quotes,
        // gets the second message.
        if (!cmd.empty() && cmd[0] == '-')
            return vorncli::UsageError("", "unknown option " + cmd);
        return vorncli::UsageError("", "unknown command " + cmd);
    }
    // Counts what follows the command name. For "vornrecycle -q list work --json" argc is 5 and
    // first is 2, so rest is 2 and restv starts at "work". With no arguments rest is 0 and restv
    // points at argv's closing null.
    const int rest = argc - first - 1;
    char **restv = argv + first + 1;
    // Asked before the function is called, so a request for help starts nothing, even for commands
    // that move or delete files.
    if (vorncli::WantsHelp(rest, restv)) {
        // The format adds no newline after the help, so each help text has to end with its own.
        // The texts are passed as %s arguments, so a percent sign in them is printed as it stands.
        printf("usage: vornrecycle %s %s\n\n%s", c->name, c->args, c->help);
        return 0;
    }
    // restv[0] is the first argument, not the command's name as in a usual argv. The status is
    // held back instead of returned at once, because output may still be waiting in the buffer.
    const int status = c->run(rest, restv);
    // Output that never arrived (a full disk, a closed reader that ignores
    // SIGPIPE) is a failure, not a listing.
    const int saved = errno;
    // Cleared so that a value found after the flush comes from the flush and not from something
    // the command did earlier.
    errno = 0;
    // fflush reports a failure of what was still buffered, ferror one that happened while the
    // command was printing.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        // When the write failed earlier and the flush has nothing left to do, errno is still 0;
        // EIO then gives the message a cause instead of "Success".
        const int err = errno ? errno : EIO;
        fprintf(stderr, "vornrecycle %s: cannot write the output: %s\n", c->name, strerror(err));
        // A failure the command reported itself keeps its status: 2 stays 2, and only 0 becomes 1.
        return status == 0 ? 1 : status;
    }
    // Undoes the clearing above, so the check leaves errno as the command left it.
    errno = saved;
    return status;
}
