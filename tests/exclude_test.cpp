// A share's exclusion rules: the patterns, the values of the keys, and their
// reading from a real share file.
#include <limits.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/recycle_exclude.h"
#include "sandbox.h"
#include "vlibc.h"

namespace {

using vornrecycle::ExcludeRules;
using vorntest::LogCapture;
using vorntest::Sandbox;
using vorntest::SandboxTest;

// The recipe for the usual throwaways, as the README gives it.
const char kRecipe[] =
    "*-journal, .git/index.lock, .git/*.lock, .git/objects/*.lock, .git/objects/tmp_*, .git/objects/*/tmp_*, *.swp, "
    "*~, *.tmp";

TEST(ExcludeMatches, PatternsAgainstPaths) {
    struct {
        const char *patterns;
        const char *rel;
        bool match;
    } cases[] = {
        // A pattern without "/" takes the last name, at any depth.
        {kRecipe, "db.sqlite-journal", true},
        {kRecipe, "app/data/db.sqlite-journal", true},
        {kRecipe, "app/db.sqlite-journal/keep", false},  // a directory's name is no file's
        {kRecipe, "notes/.report.txt.swp", true},         // "*" takes a leading dot
        {kRecipe, "notes/report.txt~", true},
        {kRecipe, "notes/report.txt", false},
        {kRecipe, "a/b/c/d/e/f/x.tmp", true},
        {kRecipe, "x.tmp.keep", false},
        // One with "/" takes the path's tail from a name.
        {kRecipe, ".git/index.lock", true},
        {kRecipe, "src/app/.git/index.lock", true},
        {kRecipe, "src/app/.git/index", false},
        {kRecipe, "src/app/my.git/index.lock", false},  // the tail starts at a name
        {kRecipe, "src/.git/HEAD.lock", true},
        {kRecipe, "src/.git/refs/heads/main.lock", false},  // "*" never crosses "/"
        {kRecipe, "src/.git/objects/maintenance.lock", true},
        {kRecipe, "src/Cargo.lock", false},
        {kRecipe, "src/.git/objects/tmp_obj_Ab12", true},
        {kRecipe, "src/.git/objects/3f/tmp_obj_Ab12", true},
        {kRecipe, "src/.git/objects/3f/4e/tmp_obj_Ab12", false},
        {kRecipe, "src/.git/objects/3f/0a1b2c", false},
        {kRecipe, "objects/tmp_x", false},
        // A leading "/" anchors at the share's top.
        {"/scratch/*", "scratch/big.iso", true},
        {"/scratch/*", "scratch/sub/big.iso", false},
        {"/scratch/*", "home/scratch/big.iso", false},
        {"/*.log", "app.log", true},
        {"/*.log", "var/app.log", false},
        {"*.log", "var/app.log", true},
        // Case counts, as fnmatch reads it.
        {"*.swp", "a/B.SWP", false},
        {"*.SWP", "a/B.SWP", true},
        {".Git/index.lock", ".git/index.lock", false},
        // Brackets, "?" and escapes as fnmatch(3) has them.
        {"core.[0-9]*", "srv/core.1234", true},
        {"core.[0-9]*", "srv/core.x", false},
        {"?.o", "b/c.o", true},
        {"?.o", "b/cc.o", false},
        {"a\\*", "d/a*", true},
        {"a\\*", "d/ab", false},
        // Nothing to match, and paths a caller may hand over as they are.
        {"", "x.tmp", false},
        {kRecipe, "", false},
        {"*.tmp", "/x.tmp", true},
        {"*", "anything/at/all", true},
    };
    for (const auto &c : cases) {
        // Fresh rules for each row, so no pattern of an earlier row can cause a match. The text
        // goes through the same splitter the loader's result is compared with below.
        ExcludeRules r;
        r.patterns = vornrecycle::SplitExcludePatterns(c.patterns);
        EXPECT_EQ(c.match, r.Matches(c.rel)) << "'" << c.patterns << "' against '" << c.rel << "'";
    }
}

TEST(ExcludeMatches, SplitTrimsAndDropsEmptyPatterns) {
    // Only blanks at the ends of a piece are cut: the tab before "a b.txt" goes, the space inside
    // it stays. The order is kept, and the trailing comma adds no fourth entry.
    EXPECT_EQ((std::vector<std::string>{"*.tmp", "a b.txt", ".git/index.lock"}),
              vornrecycle::SplitExcludePatterns(" *.tmp ,,\ta b.txt\t, , .git/index.lock,"));
    EXPECT_TRUE(vornrecycle::SplitExcludePatterns(" , ,").empty());
    EXPECT_TRUE(vornrecycle::SplitExcludePatterns("").empty());
}

// Size and pattern are alternatives: either one is enough for ForGood. A limit of 0 switches the
// size rule off, so even an empty file is not below it.
TEST(ExcludeMatches, ForGoodBySizeOrPattern) {
    ExcludeRules r;
    EXPECT_FALSE(r.Any());
    EXPECT_FALSE(r.ForGood("a.tmp", 0));  // all off
    // The limit itself is outside the rule: 4095 bytes are below 4096, 4096 bytes are not.
    r.belowSize = 4096;
    EXPECT_TRUE(r.Any());
    EXPECT_TRUE(r.ForGood("a/b.txt", 0));
    EXPECT_TRUE(r.ForGood("a/b.txt", 4095));
    EXPECT_FALSE(r.ForGood("a/b.txt", 4096));
    r.patterns = {"*.tmp"};
    // 1 << 30 bytes is far above the 4096 limit still set, so only the pattern can give true here;
    // the .txt file of the same size shows that neither rule takes it.
    EXPECT_TRUE(r.ForGood("a/big.tmp", 1 << 30));
    EXPECT_FALSE(r.ForGood("a/big.txt", 1 << 30));
    ExcludeRules young;
    young.youngSeconds = 5;  // the front's to judge: nothing here
    // Any() counts a rule that ForGood never applies, so a true Any() does not mean that ForGood
    // can say yes.
    EXPECT_TRUE(young.Any());
    EXPECT_FALSE(young.ForGood("a.txt", 1));
}

// "8589934592G" is 2^33 times 2^30, which is 2^63, one more than INT64_MAX. The digits alone fit
// in off_t, so the range check has to cover the multiplied value and not just the number read.
TEST(ExcludeValues, SizesAndSeconds) {
    struct {
        const char *text;
        bool ok;
        off_t size;
    } sizes[] = {
        {"", true, 0},
        {"0", true, 0},
        {"512", true, 512},
        {"4K", true, 4096},
        {"4k", true, 4096},
        {"3M", true, 3 << 20},
        {"2G", true, static_cast<off_t>(2) << 30},
        {"8589934592G", false, 0},  // beyond off_t
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"4KB", false, 0},
        {"4KiB", false, 0},
        {"1.5M", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"4 K", false, 0},
        {"K", false, 0},
        {"4T", false, 0},
        {"yes", false, 0},
    };
    for (const auto &c : sizes) {
        // -7 is no row's expected size, so it shows whether a refused text left the output alone.
        // Starting from 0 would hide a write of 0 on failure.
        off_t v = -7;
        EXPECT_EQ(c.ok, vornrecycle::ParseExcludeSize(c.text, &v)) << c.text;
        EXPECT_EQ(c.ok ? c.size : -7, v) << c.text;
    }
    // The top value is UINT_MAX. One more, 4294967296, would become 0 if narrowed unchecked, and 0
    // is also what an empty value gives.
    struct {
        const char *text;
        bool ok;
        unsigned seconds;
    } secs[] = {
        {"", true, 0}, {"30", true, 30}, {"4294967295", true, UINT_MAX}, {"4294967296", false, 0},
        {"30s", false, 0}, {"-5", false, 0}, {"1e3", false, 0},
    };
    for (const auto &c : secs) {
        unsigned v = 7;
        EXPECT_EQ(c.ok, vornrecycle::ParseExcludeSeconds(c.text, &v)) << c.text;
        EXPECT_EQ(c.ok ? c.seconds : 7u, v) << c.text;
    }
}

class ExcludeLoadTest : public SandboxTest {
protected:
    // workKeys is put directly before "[plain]", so it has to be empty or end in a newline;
    // otherwise that section header would run on from the last value. The plain share gets no
    // exclusion keys at all.
    void WriteConf(const std::string &workKeys) {
        Sandbox::WriteFile(sb.Path("etc/vornshare.conf"), "[work]\npath=" + sb.Path("volume1/work") +
                                                              "\nrecyclebin=yes\n" + workKeys + "[plain]\npath=" +
                                                              sb.Path("volume1/plain") + "\n");
    }
};

TEST_F(ExcludeLoadTest, ReadsTheKeysOfItsShare) {
    // The keys vary in quoting, blanks around "=" and letter case on purpose; the loaded values
    // must not show any of it.
    WriteConf(std::string("recyclebin_exclude = \"") + kRecipe + "\"\n"
              "recyclebin_exclude_below=16K\n"
              "recyclebin_exclude_young = 30\n"
              "recyclebin_keep_truncated=Yes\n");
    ExcludeRules r;
    ASSERT_EQ(0, vornrecycle::ExcludeRulesLoad("work", &r));
    EXPECT_EQ(vornrecycle::SplitExcludePatterns(kRecipe), r.patterns);
    // The comparison above uses the splitter on both sides and would also hold if it dropped a
    // pattern. The fixed count catches that.
    EXPECT_EQ(9u, r.patterns.size());
    // 16K is 16 * 1024 = 16384.
    EXPECT_EQ(16384, r.belowSize);
    EXPECT_EQ(30u, r.youngSeconds);
    EXPECT_TRUE(r.keepTruncated);
    EXPECT_TRUE(r.Matches("proj/.git/index.lock"));

    ExcludeRules off;
    off.belowSize = 1;  // replaced as a whole
    ASSERT_EQ(0, vornrecycle::ExcludeRulesLoad("plain", &off));
    EXPECT_FALSE(off.Any());
    EXPECT_FALSE(off.keepTruncated);
    EXPECT_TRUE(off.patterns.empty());
}

TEST_F(ExcludeLoadTest, BadValuesFailNamingShareAndKey) {
    struct {
        const char *keys;
        const char *key;
    } cases[] = {
        {"recyclebin_exclude_below=4KB\n", "recyclebin_exclude_below=4KB"},
        {"recyclebin_exclude_below = -1\n", "recyclebin_exclude_below=-1"},
        {"recyclebin_exclude_young=30s\n", "recyclebin_exclude_young=30s"},
        {"recyclebin_keep_truncated=maybe\n", "recyclebin_keep_truncated=maybe"},
    };
    for (const auto &c : cases) {
        // A valid pattern key stands before the bad one, so a loader that stored values as it read
        // them would leave "*.tmp" in r.
        WriteConf(std::string("recyclebin_exclude=*.tmp\n") + c.keys);
        ExcludeRules r;
        r.patterns = {"untouched"};
        std::string why;
        LogCapture log;
        // Cleared in each round, or the code left by the previous row would satisfy the check
        // below.
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(-1, vornrecycle::ExcludeRulesLoad("work", &r, &why)) << c.keys;
        EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
        EXPECT_NE(std::string::npos, why.find("share work")) << why;
        // The message gives key and value joined by a bare "=": the row written as
        // "recyclebin_exclude_below = -1" is reported as "recyclebin_exclude_below=-1".
        EXPECT_NE(std::string::npos, why.find(c.key)) << why;
        EXPECT_NE(std::string::npos, log.Text().find(c.key)) << log.Text();
        EXPECT_EQ(std::vector<std::string>{"untouched"}, r.patterns);  // written on success only
    }
    WriteConf("recyclebin_exclude_below=\nrecyclebin_keep_truncated=no\n");  // empty: off
    ExcludeRules r;
    EXPECT_EQ(0, vornrecycle::ExcludeRulesLoad("work", &r));
    EXPECT_FALSE(r.Any());

    // An unknown share has a code of its own, apart from the ERR_BAD_PARAMETERS of a bad value, so
    // a caller can tell the two failures apart.
    EXPECT_EQ(-1, vornrecycle::ExcludeRulesLoad("nope", &r));
    EXPECT_EQ(ERR_NOT_FOUND, VLIBCErrGet());
}

}  // namespace
