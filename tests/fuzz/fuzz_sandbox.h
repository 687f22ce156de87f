// What the fuzz targets share: a sandbox they cannot leave, and the checks
// that end a run with a crash report when something escaped.
#ifndef VORN_FUZZ_SANDBOX_H
#define VORN_FUZZ_SANDBOX_H

#include <map>
#include <string>

namespace vornfuzz {

// Isolates the process once: a private mount namespace in which every mount
// is read-only but the working directory, so that nothing a faulty run does
// can reach outside it; then makes the sandbox "sandbox" in the working
// directory, points the platform at it (VORN_SYSROOT) and writes the share
// "work" (volume1/work) and the canaries. Exits 79 (skipped) when the
// process cannot be isolated: the targets never run unprotected.
void Init();

// The sandbox root (absolute).
const std::string &Root();
// root + "/" + rel
std::string Path(const std::string &rel);

// Writes path (parents made) with content.
void Put(const std::string &path, const std::string &content, mode_t mode = 0644);
// Empties the directory path (links removed, never followed) or makes it.
void Reset(const std::string &path);

// Regular files below root by relative path -> content, links as "->target".
std::map<std::string, std::string> Files(const std::string &root);

// Aborts with the message when cond is false.
void Check(bool cond, const char *what, const std::string &detail = "");

// The identity and descriptor count the process had after Init must hold.
void CheckProcessState();

}  // namespace vornfuzz

#endif
