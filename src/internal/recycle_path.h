// The path rules of the movers: pure functions of their arguments, no file
// system.
#ifndef VORN_RECYCLE_PATH_H
#define VORN_RECYCLE_PATH_H

#include <string>

namespace vornrecycle {

constexpr char kBinName[] = "#recycle";
constexpr char kAttrDirName[] = "@eaDir";
constexpr char kFolderFileName[] = "desktop.ini";
constexpr size_t kNameMax = 255;  // bytes of one file name

enum class RelPath {
    kOk,
    kEmpty,     // nothing left: names the share itself
    kEscapes,   // a ".." component
    kAttrDir,   // an "@eaDir" component: attribute files are not user files
};

// Normalises a share-relative path: empty and "." components and leading
// and trailing slashes are dropped, so "dir/", "./dir", "/dir", "t//mnt" and
// "dir/." all read as the one path they name. *pOut gets the components joined by single '/'.
RelPath NormaliseRelative(const char *szRel, std::string *pOut);

// Whether szName is the attribute directory name (in any case: on a
// caseless share "@EADIR" opens the same directory).
bool IsAttrDirName(const char *szName);

// Whether the normalised share-relative path lies in the bin: its first
// component is "#recycle" as a whole, under the mode's comparison.
bool InBin(const std::string &rel, int blCaseless);

// "a/b/c" -> "a/b" and "c"; "c" -> "" and "c".
void SplitLast(const std::string &rel, std::string *pDir, std::string *pName);

// The n-th numbered form of szName: "a_1.txt", "a._1", "_1.bashrc",
// "README_1". The stem is shortened (never inside a UTF-8 character) so that
// the result fits in 255 bytes; the extension is kept.
std::string NumberedName(const char *szName, int n);

// Whether two names are equal under the mode's comparison.
bool NameEqual(const char *a, const char *b, int blCaseless);

}  // namespace vornrecycle

#endif
