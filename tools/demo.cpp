// vornrecycle demo: a throw-away platform root with a volume, two shares and a
// homes share with two users, and a short account of what the library does
// in it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli.h"
#include "internal/fs_at.h"
#include "internal/walk.h"
#include "vlibc.h"
#include "vornrecycle.h"

namespace vorncli {
namespace {

bool MakeDirs(const std::string &path, mode_t mode) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool WriteFile(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// One line for an entry: its name relative to the demo root (shown),
// mode, owner, size, and the deletion stamp of a file that has one (read
// through dirFd, which holds the entry's directory, or szName itself as a
// path with AT_FDCWD).
std::string EntryLine(const std::string &shown, const struct stat &st, int dirFd, const char *szName) {
    std::string line = "  " + shown + (S_ISDIR(st.st_mode) ? "/" : "");
    char info[160];
    snprintf(info, sizeof(info), "  mode %04o, owner %u:%u", static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    line += info;
    if (S_ISREG(st.st_mode))
        line += ", " + std::to_string(static_cast<long long>(st.st_size)) + " bytes";
    time_t stamp = 0;
    const std::string at = dirFd == AT_FDCWD ? std::string(szName) : vornrecycle::FdPath(dirFd, szName);
    if (S_ISREG(st.st_mode) && VORNShareRecycleDtimeGet(at.c_str(), &stamp) == 0)
        line += ", deleted at " + FormatTime(stamp);
    return line + "\n";
}

// Prints the line of the entry at path (the demo's own tree).
void ShowEntry(const std::string &path, const std::string &root) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        fputs(EntryLine(path.substr(root.size() + 1), st, AT_FDCWD, path.c_str()).c_str(), stdout);
}

// Lists path and the tree below it; attribute directories are left out (the
// stamps they hold are shown with their files). No link is followed and no
// mount point entered.
void ShowTree(const std::string &path, const std::string &root) {
    const std::string rel = path.substr(root.size() + 1);
    vornrecycle::UniqueFd fd = vornrecycle::OpenDirNoLinks(path.c_str());
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        return;
    fputs(EntryLine(rel, st, fd.get(), nullptr).c_str(), stdout);
    std::vector<std::pair<std::string, std::string>> lines;  // sort key of the path below, line
    vornrecycle::WalkOptions opts;
    opts.attrDirs = vornrecycle::AttrDirs::kSkip;
    opts.nMaxFds = WalkFdBudget();
    (void)vornrecycle::Walk(fd.get(), opts, [&](const vornrecycle::WalkItem &item) {
        if (item.pSt && item.kind != vornrecycle::WalkKind::kError && item.kind != vornrecycle::WalkKind::kDirPost)
            lines.emplace_back(PathSortKey(item.szPath), EntryLine(rel + "/" + item.szPath, *item.pSt, item.parentFd, item.szName));
        return vornrecycle::WalkStep::kContinue;
    });
    std::sort(lines.begin(), lines.end());
    for (const auto &l : lines)
        fputs(l.second.c_str(), stdout);
}

void Step(const char *text) { printf("\n== %s\n", text); }

// Runs one command of the tool as the user would type it: the line first,
// then what the command prints. Returns its exit status.
int Do(int (*fn)(int, char **), const std::vector<std::string> &args) {
    std::string line = "$ vornrecycle";
    for (const std::string &a : args)
        line += " " + (a.find_first_of(" #*") == std::string::npos ? a : "'" + a + "'");
    printf("%s\n", line.c_str());
    fflush(stdout);
    std::vector<std::string> copy(args.begin() + 1, args.end());
    std::vector<char *> argv;
    for (std::string &a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int rc = fn(static_cast<int>(copy.size()), argv.data());
    fflush(stdout);
    fflush(stderr);
    if (rc != 0)
        printf("  (exit status %d)\n", rc);
    return rc;
}

}  // namespace

int RunDemo(int argc, char **argv) {
    std::string root;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc)
            root = argv[++i];
        else if (strcmp(argv[i], "--root") == 0)
            return UsageError("demo", "option --root needs a value");
        else
            return UsageError("demo", std::string("unknown argument ") + argv[i]);
    }
    if (root.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornrecycle-demo.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            perror("vornrecycle demo: mkdtemp");
            return 1;
        }
        root = buf.data();
    } else {
        if (!MakeDirs(root, 0755)) {
            perror("vornrecycle demo: --root");
            return 1;
        }
        char real[4096];
        if (!realpath(root.c_str(), real)) {
            perror("vornrecycle demo: --root");
            return 1;
        }
        root = real;
        std::string probe = root + "/etc/vornshare.conf";
        if (access(probe.c_str(), F_OK) == 0) {
            fprintf(stderr, "vornrecycle demo: %s already holds a platform root; give an empty directory\n",
                    root.c_str());
            return 1;
        }
    }

    const std::string vol = root + "/volume1";
    const std::string work = vol + "/work", media = vol + "/media", homes = vol + "/homes";
    bool ok = MakeDirs(root + "/etc", 0755) && MakeDirs(work + "/docs/reports", 0777) && MakeDirs(media, 0777) &&
              MakeDirs(homes + "/alice", 0755) && MakeDirs(homes + "/bob", 0755);
    ok = ok && WriteFile(root + "/etc/vornshare.conf",
                         "; shares of the demo volume\n"
                         "[work]\npath=" + work + "\nrecyclebin=yes\nrecyclebin_admin_only=no\n\n"
                         "[media]\npath=" + media + "\nrecyclebin=yes\nrecyclebin_admin_only=yes\n\n"
                         "[homes]\npath=" + homes + "\nrecyclebin=yes\nrecyclebin_admin_only=no\n");
    ok = ok && WriteFile(root + "/etc/passwd",
                         "root:x:0:0:root:/root:/bin/sh\n"
                         "alice:x:1001:100:Alice:/var/services/homes/alice:/bin/sh\n"
                         "bob:x:1002:100:Bob:/var/services/homes/bob:/bin/sh\n");
    ok = ok && WriteFile(root + "/etc/vorninfo.conf", "enable_homeshare_recyclebin=\"yes\"\n");
    ok = ok && WriteFile(work + "/docs/a.txt", "first draft\n") &&
         WriteFile(work + "/docs/reports/q1.txt", "numbers\n") &&
         MakeDirs(work + "/projects/site/img", 0777) && WriteFile(work + "/projects/README", "plan\n") &&
         WriteFile(work + "/projects/site/index.html", "<p>hi</p>\n") &&
         WriteFile(work + "/projects/site/img/logo.svg", "<svg/>\n") &&
         symlink("/etc/hostname", (work + "/projects/hostname-link").c_str()) == 0;
    // The tree move leaves mount points alone; the sandbox lists none.
    ok = ok && MakeDirs(root + "/proc", 0755) && WriteFile(root + "/proc/mounts", "rootfs / rootfs rw 0 0\n");
    // The sandbox's own /tmp, where the emptying job's pid files go.
    ok = ok && MakeDirs(root + "/tmp", 0755) && chmod((root + "/tmp").c_str(), 01777) == 0;
    if (!ok) {
        perror("vornrecycle demo: writing the sandbox");
        return 1;
    }
    setenv("VORN_SYSROOT", root.c_str(), 1);

    printf("Sandbox platform root: %s\n", root.c_str());
    printf("Shares: work=%s, media=%s (administrators only), homes=%s (users alice, bob)\n", work.c_str(),
           media.c_str(), homes.c_str());
    // The mover takes effective uid 0 for the work in the bin: without a
    // real or saved uid 0 it cannot, and the moving steps are left out.
    uid_t ruid, euid, suid;
    const bool canBeRoot = getresuid(&ruid, &euid, &suid) == 0 && (ruid == 0 || euid == 0 || suid == 0);
    // A bin is root's: without root, mkbin fails, and the demo lays the bins
    // down itself, as the demo user's.
    const bool isRoot = geteuid() == 0;
    if (!isRoot)
        printf("(not running as root: bins keep the demo user as owner)\n");

    int failures = 0;
    // A step that should work and did not is counted; the demo still goes on.
    auto expect = [&](int want, int rc) {
        if (rc != want)
            ++failures;
    };

    Step("Make the bins: work is open to its users, media is for administrators only");
    if (isRoot) {
        expect(0, Do(CmdMkbin, {"mkbin", "work"}));
        expect(0, Do(CmdMkbin, {"mkbin", "media"}));
        expect(0, Do(CmdMkbin, {"mkbin", "home"}));
    } else {
        printf("  (needs root: a bin belongs to root; the demo makes the same directories itself)\n");
        static const char kFolder[] = "[.ShellClassInfo]\nIconFile=%SystemRoot%\\system32\\SHELL32.dll\nIconIndex=32\n";
        bool laid = true;
        for (const std::string &b : {work + "/#recycle", media + "/#recycle", homes + "/alice/#recycle",
                                     homes + "/bob/#recycle"}) {
            const mode_t mode = b.compare(0, media.size(), media) == 0 ? 0700 : 01777;
            laid = laid && MakeDirs(b, 0777) && chmod(b.c_str(), mode) == 0 && WriteFile(b + "/desktop.ini", kFolder);
        }
        if (!laid)
            ++failures;
    }
    ShowEntry(work + "/#recycle", root);
    ShowEntry(media + "/#recycle", root);
    ShowEntry(homes + "/alice/#recycle", root);

    Step("Delete two files and a tree: they move into the bin with a deletion stamp");
    if (canBeRoot) {
        expect(0, Do(CmdDelete, {"delete", "work", "docs/a.txt", "projects"}));
        WriteFile(work + "/docs/a.txt", "second draft\n");
        printf("  (a new docs/a.txt is written, and deleted as well: its name is taken in the bin)\n");
        expect(0, Do(CmdDelete, {"delete", "work", "docs/a.txt"}));
        printf("  the share keeps: %s\n", access((work + "/projects").c_str(), F_OK) == 0 ? "projects" : "no projects");
    } else {
        // What the mover would have left in the bin, laid down by hand.
        printf("  (needs root: the mover takes root for the work in the bin; the demo puts the\n"
               "   same files into the bin itself instead)\n");
        bool laid = MakeDirs(work + "/#recycle/docs", 0777) && MakeDirs(work + "/#recycle/projects/site/img", 0777) &&
                    rename((work + "/docs/a.txt").c_str(), (work + "/#recycle/docs/a.txt").c_str()) == 0 &&
                    WriteFile(work + "/#recycle/docs/a_1.txt", "second draft\n");
        for (const char *f : {"README", "site/index.html", "site/img/logo.svg"})
            laid = laid && rename((work + "/projects/" + f).c_str(), (work + "/#recycle/projects/" + f).c_str()) == 0;
        for (const char *f : {"docs/a.txt", "docs/a_1.txt", "projects/README", "projects/site/index.html",
                              "projects/site/img/logo.svg"})
            laid = laid && VORNShareRecycleDtimeSet((work + "/#recycle/" + f).c_str(), time(nullptr)) == 0;
        if (!laid)
            ++failures;
    }
    ShowTree(work + "/#recycle", root);

    Step("List the bin: path below the bin, size and deletion time");
    expect(0, Do(CmdList, {"list", "work"}));

    Step("Restore a file: it goes back where it was; nothing in the way is ever replaced");
    expect(0, Do(CmdRestore, {"restore", "work", "docs/a.txt"}));
    expect(1, Do(CmdRestore, {"restore", "work", "docs/a_1.txt", "--to", "docs/a.txt"}));
    expect(0, Do(CmdRestore, {"restore", "work", "docs/a_1.txt", "--to", "docs/a-second.txt"}));
    ShowTree(work + "/docs", root);

    Step("Clean a bin by policy: by age, then by a byte budget, each with a dry run first");
    {
        const std::string mbin = media + "/#recycle";
        const struct {
            const char *name;
            size_t cb;
            long days;
        } files[] = {{"old-scan.pdf", 400, 90}, {"last-month.txt", 300, 40}, {"holiday.jpg", 600, 35},
                     {"photo.jpg", 600, 10},    {"notes.txt", 500, 3},       {"draft.txt", 200, 1}};
        for (const auto &f : files) {
            const std::string p = mbin + "/" + f.name;
            if (!WriteFile(p, std::string(f.cb, 'x')) ||
                VORNShareRecycleDtimeSet(p.c_str(), time(nullptr) - f.days * 86400) != 0)
                ++failures;
        }
        printf("  (six files are put into the bin of media, deleted 1 to 90 days ago)\n");
        expect(0, Do(CmdList, {"list", "media"}));
        printf("  -- by age: what entered the bin more than 30 days ago goes; .jpg files are reserved\n");
        expect(0, Do(CmdClean, {"clean", "media", "--days", "30", "--reserve-ext", "jpg", "--quiet", "--dry-run"}));
        expect(0, Do(CmdClean, {"clean", "media", "--days", "30", "--reserve-ext", "jpg", "--quiet"}));
        printf("  -- by budget: the newest files stay while they fit in 1000 bytes\n");
        expect(0, Do(CmdClean, {"clean", "media", "--keep", "1000", "--order", "newest", "--quiet", "--dry-run"}));
        expect(0, Do(CmdClean, {"clean", "media", "--keep", "1000", "--order", "newest", "--quiet"}));
        ShowTree(mbin, root);
    }

    Step("Empty a bin in a background job and wait for it; a dry run first");
    expect(0, Do(CmdEmpty, {"empty", "work", "--dry-run"}));
    expect(0, Do(CmdEmpty, {"empty", "work", "--wait"}));
    expect(0, Do(CmdEmptyStatus, {"empty-status", "work"}));
    ShowTree(work + "/#recycle", root);

    Step("Settings: make the bin of work for administrators only, and give the bin those rights");
    expect(0, Do(CmdSettings, {"settings", "get", "work", "admin-only"}));
    expect(0, Do(CmdSettings, {"settings", "set", "work", "admin-only", "yes"}));
    // Without root the rights cannot be given: the tool says so, and what
    // the bin's rights are on disk.
    expect(isRoot ? 0 : 1, Do(CmdMkbin, {"mkbin", "work", "--reset-rights"}));
    ShowEntry(work + "/#recycle", root);
    expect(0, Do(CmdSettings, {"settings", "get", "home"}));

    printf("\n%s\n", failures == 0 ? "The demo ran to the end." : "The demo ran to the end, but some steps failed (above).");
    if (!isRoot)
        printf("Not root: \"mkbin\" (a bin is root's)%s left out; run the demo as root to see %s.\n",
               canBeRoot ? " was" : " and \"delete\" (moving into the bin) were", canBeRoot ? "it" : "them");
    // The tool as the user can call it: the binary that runs, wherever the
    // build or the install put it.
    char szSelf[PATH_MAX];
    const ssize_t cchSelf = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    const std::string tool = cchSelf > 0 ? std::string(szSelf, static_cast<size_t>(cchSelf)) : "vornrecycle";
    printf("Explore the sandbox with the tool:\n  export VORN_SYSROOT=%s\n  %s list work\n", root.c_str(),
           tool.c_str());
    printf("Remove it with: rm -rf %s\n", root.c_str());
    return failures == 0 ? 0 : 1;
}

}  // namespace vorncli
