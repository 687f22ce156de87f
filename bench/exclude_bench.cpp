// exclude_bench: what a share's exclusion rules cost per deletion. The
// mount asks ExcludeRules::ForGood once for every file it deletes; this
// times that question with the README's recipe over paths of the depths a
// share has, and prints the median and the spread of the runs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/recycle_exclude.h"

namespace {

double NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char **argv) {
    int repeat = 11;
    long calls = 1000000;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = atoi(argv[++i]);
        else if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
            calls = atol(argv[++i]);
        else {
            fprintf(stderr, "usage: exclude_bench [--repeat N] [--calls N]\n");
            return 2;
        }
    }
    vornrecycle::ExcludeRules rules;
    rules.patterns = vornrecycle::SplitExcludePatterns(
        "*-journal,.git/index.lock,.git/*.lock,.git/objects/*.lock,.git/objects/tmp_*,.git/objects/*/tmp_*,*.swp,*~,"
        "*.tmp");
    rules.belowSize = 0;
    // Mostly files that are kept (every pattern is tried), some excluded.
    const std::vector<std::string> paths = {
        "report.docx",
        "projects/app/src/main.c",
        "projects/app/.git/index.lock",
        "projects/app/.git/objects/3f/tmp_obj_Ab12Cd",
        "photos/2026/12/24/IMG_0001.JPG",
        "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/deep.txt",
        "data/db.sqlite-journal",
        "home/alice/.notes.txt.swp",
    };
    std::vector<double> perCall;
    long excluded = 0;
    for (int r = 0; r < repeat; ++r) {
        excluded = 0;
        const double t0 = NowNs();
        for (long i = 0; i < calls; ++i)
            excluded += rules.ForGood(paths[static_cast<size_t>(i) % paths.size()], 4096) ? 1 : 0;
        perCall.push_back((NowNs() - t0) / static_cast<double>(calls));
    }
    std::sort(perCall.begin(), perCall.end());
    printf("ForGood, %zu patterns, %zu paths (%ld of %ld excluded), %d runs of %ld calls:\n", rules.patterns.size(),
           paths.size(), excluded, calls, repeat, calls);
    printf("  median %.1f ns/call, min %.1f, max %.1f\n", perCall[perCall.size() / 2], perCall.front(),
           perCall.back());
    return 0;
}
