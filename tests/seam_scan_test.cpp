// The library's sources call the system calls of the seam only through its
// wrappers (sys::Fstatat, not fstatat), and never the path-walking forms.
// A look at the symbols of the built library cannot tell: the wrappers are
// inline, so a wrapped call and a direct one link to the same libc symbol.
// The sources themselves are read instead, with comments and literals left
// out; the list of calls is the seam's own table.
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sys.h"

namespace {

#define SCAN_CALL(Wrapper, call, ...) #call,
#define SCAN_SQLITE(Wrapper, name, call, ...) #call,
#define SCAN_PATH(call) #call,
const char *const kSeamCalls[] = {VORN_SYS_CALLS(SCAN_CALL) VORN_SYS_SQLITE(SCAN_SQLITE)};
const char *const kPathCalls[] = {VORN_SYS_PATH_CALLS(SCAN_PATH)};
#undef SCAN_CALL
#undef SCAN_SQLITE
#undef SCAN_PATH

// The seam's implementation: the only place where the real calls are made.
bool IsSeamItself(const std::string &rel) {
    return rel == "internal/sys.h" || rel == "recycle_sys.cpp";
}

// text with comments, string and character literals blanked out (newlines
// kept, so that line numbers stay right).
std::string CodeOnly(const std::string &text) {
    std::string out = text;
    enum { kCode, kLine, kBlock, kString, kChar } state = kCode;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        switch (state) {
        case kCode:
            if (c == '/' && next == '/') {
                state = kLine;
                out[i] = ' ';
            } else if (c == '/' && next == '*') {
                state = kBlock;
                out[i] = ' ';
            } else if (c == '"') {
                state = kString;
            } else if (c == '\'') {
                state = kChar;
            }
            break;
        case kLine:
            if (c == '\n')
                state = kCode;
            else
                out[i] = ' ';
            break;
        case kBlock:
            if (c == '*' && next == '/') {
                out[i] = out[i + 1] = ' ';
                ++i;
                state = kCode;
            } else if (c != '\n') {
                out[i] = ' ';
            }
            break;
        case kString:
        case kChar:
            if (c == '\\' && next != '\0') {
                out[i] = ' ';
                if (next != '\n')
                    out[i + 1] = ' ';
                ++i;
            } else if (c == (state == kString ? '"' : '\'')) {
                state = kCode;
            } else if (c != '\n') {
                out[i] = ' ';
            }
            break;
        }
    }
    return out;
}

// "file:line: call" for each direct call of one of names in text: the name
// as a word followed by "(", unqualified or qualified by "::" or "std::".
// Member calls (".read(", "->read(") and other qualified names are not ours.
std::vector<std::string> DirectCalls(const std::string &file, const std::string &text,
                                     const std::vector<std::string> &names) {
    std::string alternatives;
    for (const std::string &n : names)
        alternatives += (alternatives.empty() ? "" : "|") + n;
    const std::regex call("(^|[^A-Za-z0-9_.>:]|[^A-Za-z0-9_:]::|\\bstd::)(" + alternatives + ")\\s*\\(");
    const std::string code = CodeOnly(text);
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it) {
        const size_t at = static_cast<size_t>(it->position(2));
        const long line = 1 + std::count(code.begin(), code.begin() + static_cast<long>(at), '\n');
        found.push_back(file + ":" + std::to_string(line) + ": " + (*it)[2].str());
    }
    return found;
}

std::vector<std::string> AllNames() {
    std::vector<std::string> names(std::begin(kSeamCalls), std::end(kSeamCalls));
    names.insert(names.end(), std::begin(kPathCalls), std::end(kPathCalls));
    return names;
}

void ListSources(const std::string &root, const std::string &rel, std::vector<std::string> *pOut) {
    DIR *dir = opendir((root + "/" + rel).c_str());
    if (!dir)
        return;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string child = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        struct stat st;
        if (lstat((root + "/" + child).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            ListSources(root, child, pOut);
        } else if (S_ISREG(st.st_mode)) {
            const size_t n = child.size();
            if ((n > 4 && child.compare(n - 4, 4, ".cpp") == 0) || (n > 2 && child.compare(n - 2, 2, ".h") == 0))
                pOut->push_back(child);
        }
    }
    closedir(dir);
}

TEST(SeamScan, LibrarySourcesCallTheSeamOnly) {
    const std::string root = VORN_LIBRARY_SOURCE_DIR;
    std::vector<std::string> files;
    ListSources(root, "", &files);
    ASSERT_FALSE(files.empty()) << "no sources below " << root;
    bool sawSeam = false;
    std::vector<std::string> found;
    for (const std::string &rel : files) {
        if (IsSeamItself(rel)) {
            sawSeam = true;
            continue;
        }
        std::ifstream in(root + "/" + rel);
        std::stringstream text;
        text << in.rdbuf();
        for (const std::string &f : DirectCalls(rel, text.str(), AllNames()))
            found.push_back(f);
    }
    EXPECT_TRUE(sawSeam) << "the seam's own files were not where the scan looks";
    std::string list;
    for (const std::string &f : found)
        list += "  " + f + "\n";
    EXPECT_TRUE(found.empty()) << "direct calls that bypass the seam (call sys::<Wrapper>, or add a row to "
                                  "VORN_SYS_CALLS in internal/sys.h):\n"
                               << list;
}

// The scanner itself: what it must find and what it must leave alone.
TEST(SeamScan, FindsDirectCallsAndNothingElse) {
    struct Case {
        const char *code;
        size_t nFound;
    } const kCases[] = {
        {"if (fstatat(fd, n, &st, 0) != 0)", 1},
        {"x = ::open(p, O_RDONLY);", 1},
        {"(void)unlink (szPath);", 1},
        {"std::rename(a, b);", 1},
        {"while (struct dirent *e = readdir(d)) {}", 1},
        {"if (sqlite3_step(ins) != SQLITE_DONE)", 1},
        {"n = read(fd, p, cb); n = write(fd, p, cb);", 2},
        {"if (sys::Fstatat(fd, n, &st, 0) != 0)", 0},
        {"vornrecycle::sys::Read(fd, p, cb);", 0},
        {"// fstatat(fd, n, &st, 0) in a comment", 0},
        {"/* unlink(p) */ const char *s = \"open(\\\"x\\\")\";", 0},
        {"c = 'o'; stream.read(p, n); pFile->write(p, n);", 0},
        {"int RemoveReadOnly(int fd); Unlink(x); my_open(p); openat2x(p);", 0},
        {"struct stat st; struct statx a;", 0},
        {"Other::read(p);", 0},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(c.nFound, DirectCalls("case", c.code, AllNames()).size()) << c.code;
    // Calls after a multi-line comment keep their line.
    const auto found = DirectCalls("f.cpp", "/* a\n b */\n  x = fstat(fd, &st);\n", AllNames());
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("f.cpp:3: fstat", found[0]);
}

// Every call of the table has a name a fault spec can give, and names are
// not shared, so "name@N" means one call.
TEST(SeamScan, EveryCallHasItsOwnName) {
    std::vector<std::string> names;
    for (int i = 0; i < vornrecycle::sys::kCallCount; ++i) {
        const std::string name = vornrecycle::sys::CallName(static_cast<vornrecycle::sys::Call>(i));
        EXPECT_NE("?", name);
        EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), name)) << name;
        names.push_back(name);
    }
    EXPECT_STREQ("sqlstep", vornrecycle::sys::CallName(vornrecycle::sys::kSqlStep));
    EXPECT_STREQ("fstatat", vornrecycle::sys::CallName(vornrecycle::sys::kFstatat));
}

}  // namespace
