// vornrecycle demo: a throw-away platform root with a volume, two shares and a
// homes share with two users, and a short account of what the library does
// in it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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

// Prints one line for path: its name relative to the demo root, mode, owner,
// size, and the deletion stamp of a file that has one.
void ShowEntry(const std::string &path, const std::string &root) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    std::string line = "  " + path.substr(root.size() + 1) + (S_ISDIR(st.st_mode) ? "/" : "");
    char info[160];
    snprintf(info, sizeof(info), "  mode %04o, owner %u:%u", static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    line += info;
    if (S_ISREG(st.st_mode))
        line += ", " + std::to_string(static_cast<long long>(st.st_size)) + " bytes";
    time_t stamp = 0;
    if (S_ISREG(st.st_mode) && VORNShareRecycleDtimeGet(path.c_str(), &stamp) == 0)
        line += ", deleted at " + FormatTime(stamp);
    printf("%s\n", line.c_str());
}

// Lists path and the tree below it; attribute directories are left out (the
// stamps they hold are shown with their files).
void ShowTree(const std::string &path, const std::string &root) {
    ShowEntry(path, root);
    DIR *d = opendir(path.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && strcmp(e->d_name, "@eaDir") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        const std::string child = path + "/" + n;
        struct stat st;
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            ShowTree(child, root);
        else
            ShowEntry(child, root);
    }
}

void Step(const char *text) { printf("\n== %s\n", text); }

bool Check(int rc, const std::string &what) {
    if (rc < 0) {
        PrintError(what);
        return false;
    }
    return true;
}

// Puts a few deleted files into the bin of the share at sharePath, empties
// that bin in a background job and waits (a bounded poll) for it to end.
bool EmptyBinInBackground(const char *szShare, const std::string &sharePath, const std::string &root) {
    const std::string bin = sharePath + "/#recycle";
    if (!WriteFile(bin + "/old-report.txt", "old\n") || !MakeDirs(bin + "/old-photos", 0777) ||
        !WriteFile(bin + "/old-photos/p1.jpg", "jpg\n"))
        return false;
    ShowTree(bin, root);
    if (VORNShareRecycleClean(szShare) != 1) {
        PrintError(std::string("empty ") + szShare);
        return false;
    }
    printf("  job started; it runs: %s\n", VORNShareRecycleCleanStatusGet(szShare) == 1 ? "yes" : "already ended");
    const struct timespec pause = {0, 20 * 1000 * 1000};
    for (int i = 0; i < 1500 && VORNShareRecycleCleanStatusGet(szShare) == 1; ++i)
        nanosleep(&pause, nullptr);
    if (VORNShareRecycleCleanStatusGet(szShare) == 1) {
        printf("  the job is still running after 30 seconds\n");
        return false;
    }
    printf("  job ended; the bin keeps its desktop.ini:\n");
    ShowTree(bin, root);
    return true;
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
    if (geteuid() != 0)
        printf("(not running as root: bins keep the demo user as owner)\n");

    int failures = 0;
    Step("Create the bin of share work (open rights, mode 0777 without ACLs)");
    if (!Check(VORNRecycleMkdirBinShare("work", 0, 0, 0, 0), "mkbin work"))
        ++failures;
    ShowTree(work + "/#recycle", root);

    Step("Create the bin of share media, administrators only (mode 0700)");
    if (!Check(VORNRecycleMkdirBinShare("media", 0, 1, 0, 0), "mkbin media"))
        ++failures;
    ShowTree(media + "/#recycle", root);

    Step("Create the bins of every home (share name \"home\")");
    if (!Check(VORNRecycleMkdirBinShare("home", 0, 0, 0, 0), "mkbin home"))
        ++failures;
    ShowTree(homes, root);

    Step("Creating a bin again changes nothing");
    if (!Check(VORNRecycleMkdirBinShare("work", 0, 1, 0, 0), "mkbin work again"))
        ++failures;
    ShowTree(work + "/#recycle", root);

    Step("Clean the bin of media by policy: by age (30 days), then by a budget of 1000 bytes");
    {
        const std::string mbin = media + "/#recycle";
        const struct {
            const char *name;
            size_t cb;
            long days;
        } files[] = {{"old-scan.pdf", 400, 90}, {"last-month.txt", 300, 40}, {"photo.jpg", 600, 10},
                     {"notes.txt", 500, 3}, {"draft.txt", 200, 1}};
        for (const auto &f : files) {
            const std::string p = mbin + "/" + f.name;
            if (!WriteFile(p, std::string(f.cb, 'x')) ||
                VORNShareRecycleDtimeSet(p.c_str(), time(nullptr) - f.days * 86400) != 0)
                ++failures;
        }
        ShowTree(mbin, root);
        RecyclePolicy age;
        memset(&age, 0, sizeof(age));
        age.policy = RECYCLE_POLICY_AGE;
        age.days = 30;
        printf("  by age: files deleted more than 30 days ago go\n");
        fflush(stdout);
        if (VORNShareRecycleCleanByPolicy("media", &age) != 0)
            ++failures;
        fflush(stdout);
        ShowTree(mbin, root);
        RecyclePolicy budget;
        memset(&budget, 0, sizeof(budget));
        budget.policy = RECYCLE_POLICY_BUDGET_A;
        budget.order = 1;  // newest first
        budget.limit = 1000;
        printf("  by budget: the newest files stay while they fit in 1000 bytes\n");
        fflush(stdout);
        if (VORNShareRecycleCleanByPolicy("media", &budget) != 0)
            ++failures;
        fflush(stdout);
        ShowTree(mbin, root);
    }

    Step("Empty the bin of share media in a background job and wait for it");
    if (!EmptyBinInBackground("media", media, root))
        ++failures;

    const char *szWork = work.c_str();
    if (!canBeRoot) {
        printf("\n(not root: the moving steps need a process that can become root; run as root to see them)\n");
        printf("\nThe sandbox stays at %s; remove it with: rm -rf %s\n", root.c_str(), root.c_str());
        return failures == 0 ? 0 : 1;
    }
    Step("Delete work/docs/a.txt: it moves to #recycle/docs/a.txt with a deletion stamp");
    if (!Check(VORNRecycleUnlinkFileWithSharePath(szWork, "docs/a.txt", 0, 0), "delete docs/a.txt"))
        ++failures;
    ShowTree(work + "/#recycle", root);

    Step("Delete a new docs/a.txt: the name is taken in the bin, so it becomes a_1.txt");
    WriteFile(work + "/docs/a.txt", "second draft\n");
    if (!Check(VORNRecycleUnlinkFileWithSharePath(szWork, "docs/a.txt", 0, 0), "delete docs/a.txt again"))
        ++failures;
    ShowTree(work + "/#recycle/docs", root);

    Step("Delete the tree work/projects: every file moves on its own, the link is dropped");
    if (!Check(VORNRecycleRmDirWithSharePath(szWork, "projects", 0, 0), "delete projects"))
        ++failures;
    printf("  work/projects %s\n", access((work + "/projects").c_str(), F_OK) == 0 ? "is still there" : "is gone");
    ShowTree(work + "/#recycle/projects", root);

    Step("Delete a file that is already in the bin: it is removed for good");
    if (!Check(VORNRecycleUnlinkFileWithSharePath(szWork, "#recycle/docs/a_1.txt", 0, 0), "delete from the bin"))
        ++failures;
    ShowTree(work + "/#recycle/docs", root);

    Step("A path that leaves the share is refused");
    vorncli::ClearError();
    if (VORNRecycleUnlinkFileWithSharePath(szWork, "../media/x", 0, 0) != 0)
        PrintError("  delete ../media/x");

    Step("A share the platform does not know is refused");
    vorncli::ClearError();
    printf("  mkbin nosuch -> %d (the library logged why)\n", VORNRecycleMkdirBinShare("nosuch", 0, 0, 0, 0));

    printf("\nThe sandbox stays at %s; remove it with: rm -rf %s\n", root.c_str(), root.c_str());
    return failures == 0 ? 0 : 1;
}

}  // namespace vorncli
