// LOCAL STUB - not committed
#include "internal/recycle_exclude.h"
namespace vornrecycle {
// Ignores both arguments, so even an empty path gives false.
bool ExcludeRules::ForGood(const std::string &, off_t) const { return false; }
bool ExcludeRules::Matches(const std::string &) const { return false; }
// Leaves the caller's rules object unchanged; either pointer may be null.
int ExcludeRulesLoad(const char *, ExcludeRules *) { return 0; }
}
