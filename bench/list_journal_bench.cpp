// list_journal_bench: the time and peak memory of `vornrecycle list SHARE
// --by USER` (and of the plain list, which joins the whole journal) over
// deletion journals of growing length beside a bin of a fixed number of
// files. It measures and prints; it judges nothing.
//
// Each journal is written straight to its file with the library's encoder:
// N records by U users in turn, the newest F of them naming the F files of
// the bin (with their inodes), the older ones files that left long ago. One
// share per journal length, each with a bin of its own. Every run is a child
// process of the tool, its output thrown away; its peak resident set comes
// from wait4. The lengths (and the two modes) take turns within each round,
// in the reverse order every other round.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench_child.h"
#include "internal/recycle_journal.h"

namespace {

namespace vr = vornrecycle;
using namespace benchchild;

struct Options {
    std::string dir = "/var/tmp";
    std::vector<long> records = {10000, 100000, 1000000};
    long files = 10000;
    int users = 10;
    int repeat = 5;
    std::vector<std::string> modes = {"by", "plain"};
    bool keep = false;
};

// The bin of share dir: files d<k>/f<j>.txt, 100 to a directory; their inodes.
std::vector<uint64_t> MakeBin(const std::string &share, long files) {
    std::vector<uint64_t> inodes;
    for (long j = 0; j < files; ++j) {
        const std::string dir = share + "/#recycle/d" + std::to_string(j / 100);
        if (j % 100 == 0)
            MakeDirs(dir, 0755);
        const std::string path = dir + "/f" + std::to_string(j) + ".txt";
        WriteFile(path, "x");
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            Die("lstat " + path);
        inodes.push_back(st.st_ino);
    }
    return inodes;
}

// n records by uids 2000.. in turn; the newest files of them are the bin's.
void WriteJournal(const std::string &volume, const std::string &name, long n, const std::vector<uint64_t> &inodes,
                  int users) {
    MakeDirs(volume + "/@vornrecycle", 0700);
    if (chmod((volume + "/@vornrecycle").c_str(), 0700) != 0)
        Die("chmod");
    const std::string path = volume + "/@vornrecycle/" + name + ".journal";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        Die("open " + path);
    const long files = static_cast<long>(inodes.size());
    const int64_t base = static_cast<int64_t>(time(nullptr)) - n;
    std::string buf;
    vr::JournalRecord r;
    for (long i = 0; i < n; ++i) {
        r.time = base + i;
        r.uid = static_cast<uint32_t>(2000 + i % users);
        r.kind = vr::JournalKind::kDeleted;
        r.size = 1;
        const long j = i - (n - files);
        if (j >= 0) {
            r.origRel = "d" + std::to_string(j / 100) + "/f" + std::to_string(j) + ".txt";
            r.binRel = "#recycle/" + r.origRel;
            r.inode = inodes[static_cast<size_t>(j)];
        } else {
            r.origRel = "old/g" + std::to_string(i) + ".txt";
            r.binRel = "#recycle/" + r.origRel;
            r.inode = 1000000000ull + static_cast<uint64_t>(i);
        }
        vr::JournalEncode(r, &buf);
        if (buf.size() > (1u << 20) || i + 1 == n) {
            if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()))
                Die("write " + path);
            buf.clear();
        }
    }
    if (close(fd) != 0)
        Die("close " + path);
}

// Runs the tool with args, standard output to outPath (or /dev/null).
Sample RunTool(const std::string &tool, const std::string &root, const std::vector<std::string> &args,
               const std::string &outPath = "/dev/null") {
    std::vector<std::string> argv = {tool, "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, root, outPath);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    std::string tool = VORN_TOOL_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "list_journal_bench: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--dir")
            o.dir = value();
        else if (a == "--records")
            o.records = ParseList(value());
        else if (a == "--files")
            o.files = atol(value());
        else if (a == "--users")
            o.users = atoi(value());
        else if (a == "--repeat")
            o.repeat = atoi(value());
        else if (a == "--tool")
            tool = value();
        else if (a == "--modes") {
            o.modes.clear();
            const std::string m = value();
            for (size_t p = 0; p <= m.size();) {
                size_t c = m.find(',', p);
                if (c == std::string::npos)
                    c = m.size();
                o.modes.push_back(m.substr(p, c - p));
                p = c + 1;
            }
        } else if (a == "--keep")
            o.keep = true;
        else {
            fprintf(stderr,
                    "usage: list_journal_bench [--dir DIR] [--records N,N,...] [--files N] [--users N] [--repeat N]\n"
                    "                          [--modes by,plain] [--tool PATH] [--keep]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        fprintf(stderr, "list_journal_bench: run it as root (the journal is root's)\n");
        return 2;
    }
    for (const long n : o.records)
        if (n < o.files) {
            fprintf(stderr, "list_journal_bench: every journal needs at least --files records\n");
            return 2;
        }
    std::string root = o.dir + "/list_journal_bench.XXXXXX";
    if (!mkdtemp(&root[0]))
        Die("mkdtemp in " + o.dir);
    MakeDirs(root + "/etc", 0755);
    MakeDirs(root + "/proc", 0755);
    WriteFile(root + "/proc/mounts", "/dev/root / ext4 rw 0 0\n");
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    for (int u = 0; u < o.users; ++u)
        passwd += "user" + std::to_string(u) + ":x:" + std::to_string(2000 + u) + ":100::/:/bin/sh\n";
    WriteFile(root + "/etc/passwd", passwd);
    std::string shares;
    const std::string volume = root + "/volume1";
    struct statfs sfs;
    MakeDirs(volume, 0755);
    if (statfs(volume.c_str(), &sfs) != 0)
        Die("statfs");
    for (const long n : o.records) {
        const std::string name = "j" + std::to_string(n);
        const std::string path = volume + "/" + name;
        MakeDirs(path, 0755);
        shares += "[" + name + "]\npath=" + path + "\nrecyclebin=yes\nrecyclebin_admin_only=no\n\n";
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<uint64_t> inodes = MakeBin(path, o.files);
        WriteJournal(volume, name, n, inodes, o.users);
        struct stat st;
        stat((volume + "/@vornrecycle/" + name + ".journal").c_str(), &st);
        printf("set up %s: %ld records (%.1f MiB), %ld files in the bin, %.1f s\n", name.c_str(), n,
               st.st_size / 1048576.0, o.files,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    WriteFile(root + "/etc/vornshare.conf", shares);
    printf("work directory %s (file system 0x%lx), %d users, the newest %ld records name the bin's files\n",
           root.c_str(), static_cast<unsigned long>(sfs.f_type), o.users, o.files);

    // One checked run per share: list --by user0 names exactly its files.
    for (const long n : o.records) {
        const std::string name = "j" + std::to_string(n);
        const std::string out = root + "/out.txt";
        const Sample s = RunTool(tool, root, {"list", name, "--by", "user0"}, out);
        FILE *f = fopen(out.c_str(), "re");
        long rows = 0;
        char line[8192];
        while (f && fgets(line, sizeof(line), f))
            rows += strstr(line, " user0 ") != nullptr;
        if (f)
            fclose(f);
        long expect = 0;
        for (long i = n - o.files; i < n; ++i)
            expect += i % o.users == 0;
        if (s.status != 0 || rows != expect) {
            fprintf(stderr, "*** MISMATCH: list %s --by user0 gave %ld rows (status %d), not %ld\n", name.c_str(),
                    rows, s.status, expect);
            return 1;
        }
    }

    // The given order in even rounds, the reverse in odd ones.
    std::map<std::pair<std::string, long>, std::vector<Sample>> samples;
    for (int r = 0; r < o.repeat; ++r)
        for (size_t ni = 0; ni < o.records.size(); ++ni)
            for (size_t mi = 0; mi < o.modes.size(); ++mi) {
                const long n = o.records[r % 2 ? o.records.size() - 1 - ni : ni];
                const std::string &mode = o.modes[r % 2 ? o.modes.size() - 1 - mi : mi];
                const std::string name = "j" + std::to_string(n);
                std::vector<std::string> args = {"list", name};
                if (mode == "by") {
                    args.push_back("--by");
                    args.push_back("user0");
                }
                const Sample s = RunTool(tool, root, args);
                if (s.status != 0) {
                    fprintf(stderr, "*** list %s (%s) exited %d\n", name.c_str(), mode.c_str(), s.status);
                    return 1;
                }
                samples[{mode, n}].push_back(s);
            }
    printf("\n%-6s %9s  %10s %19s  %10s %19s\n", "mode", "records", "ms median", "(min..max)", "RSS KiB", "(min..max)");
    for (const std::string &mode : o.modes)
        for (const long n : o.records) {
            const std::vector<Sample> &v = samples[{mode, n}];
            std::vector<double> ms, rss;
            for (const Sample &s : v) {
                ms.push_back(s.ms);
                rss.push_back(static_cast<double>(s.rssKiB));
            }
            printf("%-6s %9ld  %10.1f  (%7.1f..%7.1f)  %10.0f  (%7.0f..%7.0f)\n", mode.c_str(), n, Median(ms),
                   *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), Median(rss),
                   *std::min_element(rss.begin(), rss.end()), *std::max_element(rss.begin(), rss.end()));
        }
    if (!o.keep)
        RemoveTree(root);
    else
        printf("kept %s\n", root.c_str());
    return 0;
}
