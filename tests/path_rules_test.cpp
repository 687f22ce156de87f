// The movers' path rules: pure functions, one table each.
#include <string>

#include <gtest/gtest.h>

#include "internal/recycle_path.h"

using vornrecycle::RelPath;

namespace {

// Empty and "." components vanish, while a ".." refuses the path wherever it stands. So "docs/.."
// is kEscapes and not kEmpty, although it would lead back to its start.
TEST(PathRulesTest, NormaliseRelative) {
    static const struct {
        const char *in;
        RelPath result;
        const char *out;
    } cases[] = {
        {"a.txt", RelPath::kOk, "a.txt"},
        {"dir/", RelPath::kOk, "dir"},
        {"./dir", RelPath::kOk, "dir"},
        {"t//mnt", RelPath::kOk, "t/mnt"},
        {"mnt/", RelPath::kOk, "mnt"},
        {"a/./b/.", RelPath::kOk, "a/b"},
        {"./#recycle/x", RelPath::kOk, "#recycle/x"},
        {"", RelPath::kEmpty, ""},
        {"./", RelPath::kEmpty, ""},
        {".", RelPath::kEmpty, ""},
        {"././/", RelPath::kEmpty, ""},
        // A leading '/' is an empty component, as the share path and the
        // relative path are joined with one.
        {"/etc/passwd", RelPath::kOk, "etc/passwd"},
        {"//docs/a", RelPath::kOk, "docs/a"},
        {"/", RelPath::kEmpty, ""},
        {"/..", RelPath::kEscapes, ""},
        {"../x", RelPath::kEscapes, ""},
        {"docs/../../x", RelPath::kEscapes, ""},
        {"docs/..", RelPath::kEscapes, ""},
        {"...", RelPath::kOk, "..."},
        {"docs/@eaDir/f.txt/VORN_ACL", RelPath::kAttrDir, ""},
        {"@eaDir", RelPath::kAttrDir, ""},
        {"docs/@EADIR/f.txt", RelPath::kAttrDir, ""},
        {"docs/@eaDirX/f.txt", RelPath::kOk, "docs/@eaDirX/f.txt"},
        {"new\nline/x", RelPath::kOk, "new\nline/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        const RelPath r = vornrecycle::NormaliseRelative(c.in, &out);
        EXPECT_EQ(static_cast<int>(c.result), static_cast<int>(r));
        // A refusal is judged by its code alone; what it leaves in out is not checked.
        if (r == RelPath::kOk) {
            EXPECT_EQ(c.out, out);
        }
    }
}

// The first component alone decides, and it must match whole: "#recycled/x" and "docs/#recycle/x"
// are both outside.
TEST(PathRulesTest, InBin) {
    static const struct {
        const char *rel;
        int caseless;
        bool in;
    } cases[] = {
        {"#recycle/x", 0, true},   {"#recycle", 0, true},     {"#recycled/x", 0, false},
        {"#recycleFOO/x", 0, false}, {"#RECYCLE/x", 0, false}, {"#RECYCLE/x", 1, true},
        {"docs/#recycle/x", 0, false}, {"x", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(c.in, vornrecycle::InBin(c.rel, c.caseless));
    }
}

// The number goes before the last dot, and the stem gives way when the result would pass 255
// bytes. 250 n's and ".txt" are 254 bytes; "_1" would make 256, so one n goes: 249 + 2 + 4 = 255.
TEST(PathRulesTest, NumberedName) {
    const std::string n250(250, 'n');
    const std::string n255(255, 'n');
    // A 3-byte character at the cut: never split.
    const std::string euro = std::string(251, 'e') + "\xE2\x82\xAC";  // 254 bytes
    // The euro row is one byte too long with "_1" (256), yet loses all three bytes of the
    // character and ends at 253. In the last row the part after the dot is too long to keep whole,
    // so the end of the name is cut as if there were no extension.
    static const struct {
        std::string name;
        int n;
        std::string out;
    } cases[] = {
        {"a.txt", 1, "a_1.txt"},
        {"a.tar.gz", 1, "a.tar_1.gz"},
        {".bashrc", 1, "_1.bashrc"},
        {"a.", 2, "a._2"},
        {"README", 10, "README_10"},
        {n250 + ".txt", 1, std::string(249, 'n') + "_1.txt"},
        {n255, 1, std::string(253, 'n') + "_1"},
        {n255, 12345, std::string(249, 'n') + "_12345"},
        {euro, 1, std::string(251, 'e') + "_1"},
        {"x." + std::string(253, 'e'), 1, "x." + std::string(251, 'e') + "_1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20) + "... " + std::to_string(c.name.size()));
        const std::string got = vornrecycle::NumberedName(c.name.c_str(), c.n);
        EXPECT_EQ(c.out, got);
        EXPECT_LE(got.size(), 255u);
    }
}

TEST(PathRulesTest, SplitLast) {
    std::string dir, name;
    vornrecycle::SplitLast("a/b/c", &dir, &name);
    EXPECT_EQ("a/b", dir);
    EXPECT_EQ("c", name);
    // dir still holds "a/b" here, so a name without '/' must empty it.
    vornrecycle::SplitLast("c", &dir, &name);
    EXPECT_EQ("", dir);
    EXPECT_EQ("c", name);
}

}  // namespace
