// A real tree moved into the bin: a copy of /usr/share/doc plus files with
// awkward names, checked file by file afterwards.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

using vorntest::Sandbox;
namespace fs = std::filesystem;

namespace {

// A file is compared by length and std::hash of its bytes, so a scan needn't keep the contents of
// a whole tree in memory. The hash is only comparable within one run of the program, which is
// enough because both scans happen in the same test.
struct Content {
    size_t size;
    size_t hash;
    bool operator==(const Content &o) const { return size == o.size && hash == o.hash; }
};

// What a tree holds, by path relative to the scanned directory.
struct Tree {
    // Directories are recorded nowhere, so an empty directory that gets lost goes unnoticed by a
    // comparison of two trees.
    std::map<std::string, Content> files;
    std::set<std::string> links;
    std::set<std::string> others;  // neither file, link nor directory
};

Content ContentOf(const std::string &path) {
    const std::string data = Sandbox::ReadFile(path);
    return Content{data.size(), std::hash<std::string>()(data)};
}

// Links are listed, never followed; "@eaDir" directories are skipped when
// skipAttributes.
Tree Scan(const std::string &root, bool skipAttributes) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path &p = it->path();
        // The root must come without a trailing slash: with root "/v/copy", the path
        // "/v/copy/odd/a." gives "odd/a.".
        const std::string rel = p.string().substr(root.size() + 1);
        // symlink_status looks at the link itself. A status that followed it would file a link to
        // a directory as a directory, and a dangling one as something else.
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            tree.links.insert(rel);
        } else if (fs::is_directory(st)) {
            // Takes effect at the next increment, so nothing below the directory is visited.
            if (skipAttributes && p.filename() == "@eaDir")
                it.disable_recursion_pending();
        } else if (fs::is_regular_file(st)) {
            tree.files.emplace(rel, ContentOf(p.string()));
        } else {
            tree.others.insert(rel);
        }
    }
    return tree;
}

// The numbered form of a name, as the mover makes it.
std::string NumberedName(const std::string &name, int n) {
    // Splits at the last dot, and only when something follows it: for n = 1, "x.tar.gz" gives
    // "x.tar_1.gz" and ".bashrc" gives "_1.bashrc", while "a." gives "a._1" and "README" gives
    // "README_1".
    const std::string::size_type dot = name.rfind('.');
    if (dot != std::string::npos && dot + 1 < name.size())
        return name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot);
    return name + "_" + std::to_string(n);
}

std::string Lower(std::string s) {
    // tolower is undefined for negative values, which the bytes of UTF-8 names have where char is
    // signed, hence the unsigned parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

class TreeCopyTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root: the mover becomes root for each file";
        share = sb.AddShare("work", "volume1/work");
        bin = share + "/#recycle";
        copy = share + "/copy";
        // Beside the share, not in it: the target of links in the tree, looked at again after the
        // move to show that nothing went through them.
        outside = sb.Path("volume1/outside");
        Sandbox::WriteFile(outside + "/keep.txt", "outside");
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
    }

    // Files whose names are hard on quoting, formatting, encodings and
    // option parsing, and links of every kind.
    void AddOddFiles() {
        const std::string odd = copy + "/odd";
        const std::vector<std::string> names = {
            "with space.txt", " leading space", "trailing space ", "it's.txt", "say \"hi\".txt", ".hidden",
            ".bashrc", "a.", "...", "-rf", "--help", "Größe ü.txt", "日本語.txt", "back\\slash.txt",
            "new\nline.txt", "tab\there", "%s%n%d.txt", "*?[x].txt", "$(touch x)", "desktop.ini", "VORN_DTIME",
            std::string(220, 'L') + ".txt", [] {
                std::string s;
                for (int i = 0; i < 120; ++i)
                    s += "ü";
                return s;  // 240 bytes
            }(),
        };
        for (const std::string &n : names)
            Sandbox::WriteFile(odd + "/" + n, "content of " + n);
        Sandbox::WriteFile(odd + "/empty.txt", "");
        // The length is given because the bytes start with a NUL, where a plain C string would
        // end.
        Sandbox::WriteFile(odd + "/binary.bin", std::string("\0\1\2\n\0\377", 6));
        std::string big(1 << 20, '\0');
        // Computed from the index, so the content is the same on each run but not uniform, and a
        // misplaced block is likely to change the hash.
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 2654435761u) >> 13);
        Sandbox::WriteFile(odd + "/big.bin", big);
        Sandbox::WriteFile(odd + "/dir with space/Größe/ü.txt", "deep odd");
        Sandbox::WriteFile(odd + "/#recycle/not the bin.txt", "only named like it");
        Sandbox::WriteFile(odd + "/-rf dir/--/x", "x");
        // Two names of one inode: the scan counts both as files, so both must arrive with their
        // content and a stamp.
        ASSERT_EQ(0, link((odd + "/with space.txt").c_str(), (odd + "/hard link.txt").c_str()));

        ASSERT_EQ(0, symlink(outside.c_str(), (odd + "/link to outside").c_str()));
        ASSERT_EQ(0, symlink((outside + "/keep.txt").c_str(), (odd + "/link to file").c_str()));
        ASSERT_EQ(0, symlink("no such target", (odd + "/dangling link").c_str()));
        ASSERT_EQ(0, symlink("with space.txt", (odd + "/link to sibling").c_str()));
        ASSERT_EQ(0, symlink("dir with space", (odd + "/link to dir in tree").c_str()));
        // Points back to an ancestor, so a walk that followed links would go round in a loop.
        ASSERT_EQ(0, symlink("..", (odd + "/dir with space/up").c_str()));
    }

    std::string share, bin, copy, outside;
};

TEST_F(TreeCopyTest, CopiedTreeLandsInTheBinIntact) {
    const std::string doc = "/usr/share/doc";
    struct stat st;
    if (stat(doc.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        GTEST_SKIP() << doc << " is not there";
    Sandbox::MakeDirs(copy);
    std::string output;
    ASSERT_EQ(0, vorntest::RunCapture({"/bin/cp", "-a", doc, copy + "/doc"}, &output)) << output;
    AddOddFiles();

    // Taken before the move, since the source is gone afterwards. Attribute directories are not
    // skipped here, so whatever the copy holds is expected in the bin.
    const Tree tree = Scan(copy, false);
    ASSERT_TRUE(tree.others.empty()) << *tree.others.begin();
    ASSERT_FALSE(tree.files.empty());
    RecordProperty("files", static_cast<int>(tree.files.size()));
    RecordProperty("links", static_cast<int>(tree.links.size()));

    // The two clock readings bracket the move. Stamps are whole seconds, so the bounds checked
    // below are inclusive.
    const time_t start = time(nullptr);
    ASSERT_EQ(0, VORNRecycleRmDirWithSharePath(share.c_str(), "copy", 0, 0)) << VLIBCErrName(VLIBCErrGet());
    const time_t end = time(nullptr);
    EXPECT_FALSE(Sandbox::Exists(copy));

    // Deletion stamps are kept in "@eaDir" directories inside the bin and would otherwise show up
    // as files the tree never had.
    Tree inBin = Scan(bin, true);
    EXPECT_TRUE(inBin.links.empty()) << "a link in the bin: " << *inBin.links.begin();
    EXPECT_TRUE(inBin.others.empty());
    // Only the one at the top of the bin goes; the tree's own is listed as "copy/odd/desktop.ini"
    // and must still be matched.
    inBin.files.erase("desktop.ini");

    // Names that differ only in case from a sibling's: the bin tests a name
    // ignoring case first, so one of them may carry a number.
    std::map<std::string, int> caseGroups;
    // The whole relative path is lowered, so files below directories that differ only in case
    // share a group too.
    for (const auto &f : tree.files)
        ++caseGroups[Lower(f.first)];

    size_t nChecked = 0;
    for (const auto &f : tree.files) {
        const std::string rel = "copy/" + f.first;
        std::string found;
        auto it = inBin.files.find(rel);
        // The exact name counts only with the right content, because a sibling differing in case
        // may have taken it.
        if (it != inBin.files.end() && it->second == f.second) {
            found = rel;
        } else {
            const std::string::size_type slash = rel.rfind('/');
            const int group = caseGroups[Lower(f.first)];
            // A group of one never enters the loop and must have kept its name. In a group of
            // three, "_1" and "_2" are tried.
            for (int n = 1; n < group && found.empty(); ++n) {
                const std::string numbered = rel.substr(0, slash + 1) + NumberedName(rel.substr(slash + 1), n);
                it = inBin.files.find(numbered);
                if (it != inBin.files.end() && it->second == f.second)
                    found = numbered;
            }
        }
        if (found.empty()) {
            ADD_FAILURE() << "not in the bin with its content: " << rel;
            continue;
        }
        // Each bin file is used up by one match, so two tree files with equal content cannot both
        // claim it, and whatever remains at the end is a surplus.
        inBin.files.erase(found);
        time_t t = 0;
        ASSERT_EQ(0, VORNShareRecycleDtimeGet((bin + "/" + found).c_str(), &t)) << found;
        EXPECT_GE(t, start) << found;
        EXPECT_LE(t, end) << found;
        ++nChecked;
    }
    EXPECT_EQ(tree.files.size(), nChecked);
    for (const auto &f : inBin.files)
        ADD_FAILURE() << "in the bin but not in the tree: " << f.first;

    // Links are not carried into the bin, though the source tree is gone as a whole.
    for (const std::string &l : tree.links)
        EXPECT_FALSE(Sandbox::Exists(bin + "/copy/" + l)) << l;
    EXPECT_EQ("outside", Sandbox::ReadFile(outside + "/keep.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/keep.txt"));
}

}  // namespace
