// The one place where a C++ exception stops on its way out of the library.
#ifndef VORN_RECYCLE_GUARD_H
#define VORN_RECYCLE_GUARD_H

#include <exception>
#include <new>

#include "vornrecycle.h"

namespace vornrecycle {

// Whether a caught exception is recorded in the error record as well as
// logged (the policy cleaner only logs).
enum class GuardRecord { kCode, kLogOnly };

// Logs "<szFile>:<iLine> Exception caught (<szWhat>), code=[0x....]" and,
// with GuardRecord::kCode, records iCode under szFile and iLine.
void GuardReport(const char *szFile, int iLine, int iCode, const char *szWhat, GuardRecord record) noexcept;

// Runs fn and returns its result. An exception that leaves fn becomes -1:
// std::bad_alloc with ERR_OUT_OF_MEMORY, anything else with
// ERR_SYSTEM_FAILED, each logged and recorded under szFile (the name of the
// area the caller's log lines and records use) and iLine.
template <typename Fn>
int Guarded(const char *szFile, int iLine, Fn &&fn, GuardRecord record = GuardRecord::kCode) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        GuardReport(szFile, iLine, ERR_OUT_OF_MEMORY, "out of memory", record);
    } catch (const std::exception &e) {
        GuardReport(szFile, iLine, ERR_SYSTEM_FAILED, e.what(), record);
    } catch (...) {
        GuardReport(szFile, iLine, ERR_SYSTEM_FAILED, "unknown exception", record);
    }
    return -1;
}

}  // namespace vornrecycle

#endif
