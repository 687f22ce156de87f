// list_bench: `vornrecycle list SHARE` and `list SHARE --json` against
// `find BIN -name @eaDir -prune -o -type f -printf '%s %p\n'` over a bin of
// N stamped files in 100 directories, each with its record in the share's
// deletion journal; and the peak memory of `list` and `list --sort size`
// over bins of growing size. It measures and prints; it judges nothing.
//
// The bins are made by writing the files and their stamps directly (the
// library's stamp writer) and the journal with the library's encoder. Every
// run is a child process, its output thrown away (/dev/null); its peak
// resident set comes from wait4. The compared commands take turns within
// each round, and the first of them changes from round to round.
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

#include "internal/recycle_dtime.h"
#include "bench_child.h"
#include "internal/recycle_journal.h"

namespace {

namespace vr = vornrecycle;
using namespace benchchild;

// The run's settings, with their defaults. A file count also names its share, 100000 files being
// share s100000, so files and rssFiles decide both which bins are built and which shares the tool
// is asked to list.
struct Options {
    std::string dir = "/var/tmp";
    long files = 100000;                                   // the timed bin
    std::vector<long> rssFiles = {10000, 100000, 1000000};  // the bins whose memory is taken
    int repeat = 7;
    std::string tool = VORN_TOOL_PATH;
    std::string base;  // another build of the tool, measured beside it (before and after)
    bool keep = false;
    std::string reuse;  // a work directory kept by an earlier run (--keep): no set-up
};

// The bin of share: files d<k>/file-<j>.dat in 100 directories, each
// stamped, and a journal record for each (uids 2000.. in turn).
void MakeBin(const std::string &volume, const std::string &name, const std::string &share, long files) {
    // Stamps climb one second per file and end at 101 seconds before now, so each is distinct and
    // in the past.
    const int64_t base = static_cast<int64_t>(time(nullptr)) - files - 100;
    // Rounding up keeps the directory count from passing 100: 10050 files give 101 to a directory,
    // and the last one, d99, takes the shortfall.
    const long perDir = std::max(1L, (files + 99) / 100);
    MakeDirs(volume + "/@vornrecycle", 0700);
    const std::string jpath = volume + "/@vornrecycle/" + name + ".journal";
    const int jfd = open(jpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (jfd < 0)
        Die("open " + jpath);
    std::string buf;
    // The one directory open at a time; -1 until the first file opens d0.
    int dirFd = -1;
    vr::JournalRecord r;
    for (long j = 0; j < files; ++j) {
        const std::string rel = "d" + std::to_string(j / perDir);
        // Files come in rising order, so a multiple of perDir is the only point where the
        // directory changes: the old descriptor is closed before the next is opened.
        if (j % perDir == 0) {
            if (dirFd >= 0)
                close(dirFd);
            MakeDirs(share + "/#recycle/" + rel, 0755);
            dirFd = open((share + "/#recycle/" + rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFd < 0)
                Die("open " + rel);
        }
        const std::string file = "file-" + std::to_string(j) + ".dat";
        // O_EXCL makes a name that already exists an error, so a bin can only be built where none
        // was before. The single byte written is what r.size records below.
        const int fd = openat(dirFd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, "x", 1) != 1)
            Die("write " + file);
        // The journal record carries the file's inode, taken here while the descriptor is still
        // open.
        struct stat st;
        if (fstat(fd, &st) != 0)
            Die("fstat " + file);
        close(fd);
        // One time goes into both the file's stamp and its record, so the two agree.
        const time_t t = static_cast<time_t>(base + j);
        if (vr::DtimeWriteAt(dirFd, file.c_str(), t) != 0)
            Die("stamp " + file);
        r.time = t;
        // Ten uids in turn, the same ten that main writes to etc/passwd: file 37 belongs to uid
        // 2007, which is user7.
        r.uid = static_cast<uint32_t>(2000 + j % 10);
        r.kind = vr::JournalKind::kDeleted;
        r.size = 1;
        // The original path is relative to the share, and the bin path is the same with the bin's
        // directory in front: d2/file-250.dat and #recycle/d2/file-250.dat.
        r.origRel = rel + "/" + file;
        r.binRel = "#recycle/" + r.origRel;
        r.inode = st.st_ino;
        vr::JournalEncode(r, &buf);
        // Records gather in buf and go out in pieces of a little over 1 MiB. The second condition
        // writes the remainder after the last file, and a short write counts as a failure.
        if (buf.size() > (1u << 20) || j + 1 == files) {
            if (write(jfd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()))
                Die("write " + jpath);
            buf.clear();
        }
    }
    if (dirFd >= 0)
        close(dirFd);
    // Checked because some file systems report a failed write only at close.
    if (close(jfd) != 0)
        Die("close " + jpath);
}

}  // namespace

// Reads the options, builds the work directory or takes over a kept one, times the commands in
// turn, then measures peak memory per bin size. Returns 2 for a bad call and 1 when a measured
// command fails.
int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it. An option given
        // last without its value ends the program.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "list_bench: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--dir")
            o.dir = value();
        else if (a == "--files")
            o.files = atol(value());
        else if (a == "--rss-files") {
            // The word none leaves the list empty, which drops both the extra bins and the whole
            // memory table.
            const std::string v = value();
            o.rssFiles = v == "none" ? std::vector<long>{} : ParseList(v.c_str());
        }
        else if (a == "--repeat")
            o.repeat = atoi(value());
        else if (a == "--tool")
            o.tool = value();
        else if (a == "--base")
            o.base = value();
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--reuse") {
            // Reuse implies keep, or the cleanup at the end would delete the directory that was
            // handed in.
            o.reuse = value();
            o.keep = true;
        }
        else {
            fprintf(stderr, "usage: list_bench [--dir DIR] [--files N] [--rss-files N,N,...|none] [--repeat N]\n"
                            "                  [--tool PATH] [--base PATH] [--keep | --reuse DIR]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        fprintf(stderr, "list_bench: run it as root (the journal is root's)\n");
        return 2;
    }
    // mkdtemp replaces the six X characters in place, so root must be a writable string and holds
    // the real path only after the call.
    std::string root = o.reuse.empty() ? o.dir + "/list_bench.XXXXXX" : o.reuse;
    if (o.reuse.empty() && !mkdtemp(&root[0]))
        Die("mkdtemp in " + o.dir);
    const std::string volume = root + "/volume1";
    // A reused directory is taken as it stands, so --files and --rss-files must name sizes that
    // the earlier run built.
    if (o.reuse.empty()) {
        MakeDirs(root + "/etc", 0755);
        MakeDirs(root + "/proc", 0755);
        WriteFile(root + "/proc/mounts", "/dev/root / ext4 rw 0 0\n");
        std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
        for (int u = 0; u < 10; ++u)
            passwd += "user" + std::to_string(u) + ":x:" + std::to_string(2000 + u) + ":100::/:/bin/sh\n";
        WriteFile(root + "/etc/passwd", passwd);
        MakeDirs(volume, 0755);
        // The timed size comes first and repeats are left out: the defaults need three bins, not
        // four, since 100000 is in both settings. Building a size twice would stop at O_EXCL in
        // MakeBin.
        std::vector<long> sizes = {o.files};
        for (long n : o.rssFiles)
            if (std::find(sizes.begin(), sizes.end(), n) == sizes.end())
                sizes.push_back(n);
        std::string shares;
        for (long n : sizes) {
            const std::string name = "s" + std::to_string(n);
            const std::string path = volume + "/" + name;
            MakeDirs(path + "/#recycle", 0755);
            // One section per share, gathered here and written to the configuration in one go
            // after the last bin is made.
            shares += "[" + name + "]\npath=" + path + "\nrecyclebin=yes\nrecyclebin_admin_only=no\n\n";
            const auto t0 = std::chrono::steady_clock::now();
            MakeBin(volume, name, path, n);
            printf("set up %s: %ld stamped files in 100 directories, a record each, %.1f s\n", name.c_str(), n,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            // Output to a pipe or file is buffered, so without this the progress of a long set-up
            // would show up late.
            fflush(stdout);
        }
        WriteFile(root + "/etc/vornshare.conf", shares);
    }
    struct statfs sfs;
    if (statfs(volume.c_str(), &sfs) != 0)
        Die("statfs");
    printf("work directory %s (file system 0x%lx), tool %s\n", root.c_str(), static_cast<unsigned long>(sfs.f_type),
           o.tool.c_str());
    // The timed sides, taking turns; a warm-up round first.
    const std::string timed = "s" + std::to_string(o.files);
    const std::string bin = volume + "/" + timed + "/#recycle";
    // The label is both the key for the samples and the name printed in the table; rows keep this
    // order.
    std::vector<std::pair<std::string, std::vector<std::string>>> sides = {
        {"find", {"find", bin, "-name", "@eaDir", "-prune", "-o", "-type", "f", "-printf", "%s %p\n"}},
        {"list", {o.tool, "-q", "list", timed}},
        {"list --json", {o.tool, "-q", "list", timed, "--json"}},
    };
    if (!o.base.empty()) {
        sides.push_back({"base: list", {o.base, "-q", "list", timed}});
        sides.push_back({"base: list --json", {o.base, "-q", "list", timed, "--json"}});
    }
    std::map<std::string, std::vector<double>> ms;
    // Round -1 is the warm-up: its commands run and must succeed, but their times are dropped.
    for (int r = -1; r < o.repeat; ++r)
        for (size_t k = 0; k < sides.size(); ++k) {
            // Adding r + 1 keeps the shift from going negative. With three sides the warm-up
            // starts with find, round 0 with list, round 1 with list --json, and round 2 with find
            // again.
            const auto &side = sides[(k + static_cast<size_t>(r + 1)) % sides.size()];
            const Sample s = Run(side.second, root);
            if (s.status != 0) {
                fprintf(stderr, "*** %s exited %d\n", side.first.c_str(), s.status);
                return 1;
            }
            if (r >= 0)
                ms[side.first].push_back(s.ms);
        }
    // The divisor of the last column, so find's own row reads 1.00.
    const double findMs = Median(ms["find"]);
    printf("\n%ld files, %d rounds: %-12s %10s %21s %8s\n", o.files, o.repeat, "command", "ms median", "(min..max)",
           "x find");
    for (const auto &side : sides) {
        const std::vector<double> &v = ms[side.first];
        printf("%40s %10.1f  (%8.1f..%8.1f) %8.2f\n", side.first.c_str(), Median(v),
               *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), Median(v) / findMs);
    }

    if (!o.rssFiles.empty()) {
        printf("\n%9s  %-24s %12s %21s\n", "files", "command", "peak KiB", "(min..max)");
        for (long n : o.rssFiles) {
            const std::string name = "s" + std::to_string(n);
            // v packs two choices: odd values add the sort, and 2 and 3 use the base build.
            // Without --base only 0 and 1 are run.
            for (int v = 0; v < (o.base.empty() ? 2 : 4); ++v) {
                const bool sort = v % 2 != 0;
                const std::string &tool = v < 2 ? o.tool : o.base;
                std::vector<double> rss;
                // Three runs at most, however high --repeat is.
                for (int r = 0; r < std::min(o.repeat, 3); ++r) {
                    std::vector<std::string> args = {tool, "-q", "list", name};
                    if (sort) {
                        args.push_back("--sort");
                        args.push_back("size");
                    }
                    const Sample s = Run(args, root);
                    if (s.status != 0) {
                        fprintf(stderr, "*** list %s exited %d\n", name.c_str(), s.status);
                        return 1;
                    }
                    rss.push_back(static_cast<double>(s.rssKiB));
                }
                printf("%9ld  %-24s %12.0f  (%8.0f..%8.0f)\n", n,
                       (std::string(v < 2 ? "" : "base: ") + (sort ? "list --sort size" : "list")).c_str(), Median(rss),
                       *std::min_element(rss.begin(), rss.end()), *std::max_element(rss.begin(), rss.end()));
                fflush(stdout);
            }
        }
    }
    if (!o.keep)
        RemoveTree(root);
    else
        printf("kept %s\n", root.c_str());
    return 0;
}
