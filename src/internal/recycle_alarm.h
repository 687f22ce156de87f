// The mass-deletion alarm: when one user moves more than a set number of
// files or bytes into one bin within a window, the library says so once per
// window, across every process of the system.
//
// The settings are keys of the share's record:
//   recyclebin_alarm_files    files (default 1000)
//   recyclebin_alarm_bytes    bytes, or with K, M, G: 1024-based (default 10G)
//   recyclebin_alarm_minutes  the window (default 10)
// A limit of 0 is off; with both limits off, or a window of 0, there is no
// alarm. A home's bin takes the settings of the share it lies in. They are
// read again at most once a second, so counting a deletion costs no file
// access.
//
// The counts live beside the bin's journal, "<volume>/@vornrecycle/<name>.alarm"
// (root's, 0600, one link, opened as the journal is): a table of users, each
// with the files and bytes of the last few slices of the window, mapped into
// every process that counts and updated there with atomic operations. A
// process unmaps it once it has counted nothing in it for about a second (a
// mapping keeps its volume busy) and maps it again for the next deletion; a
// child made by fork starts with none. Only making or repairing the table
// takes the journal's lock. The table is trusted for nothing but numbers:
// whatever is read from it can at worst raise an alarm too many or too few.
//
// An alarm is one warning line in the log (the share, the uid, the counts,
// the window), one kAlarm record in the bin's journal and, when the
// administrator has set one, one run of the program named by
// recyclebin_alarm_command in /etc/vorninfo.conf (below the platform root;
// used only when that file is root's and writable by no one else): without a
// shell, as root, detached, with the share, the uid, the files, the bytes and
// the window's seconds as its arguments.
#ifndef VORN_RECYCLE_ALARM_H
#define VORN_RECYCLE_ALARM_H

#include <stddef.h>
#include <stdint.h>

#include "internal/recycle_journal.h"

namespace vornrecycle {

constexpr const char *kAlarmFilesKey = "recyclebin_alarm_files";
constexpr const char *kAlarmBytesKey = "recyclebin_alarm_bytes";
constexpr const char *kAlarmMinutesKey = "recyclebin_alarm_minutes";
constexpr const char *kAlarmCommandKey = "recyclebin_alarm_command";

struct AlarmSettings {
    uint64_t files = 1000;
    uint64_t bytes = 10ull << 30;
    uint32_t seconds = 600;
    bool Off() const { return (files == 0 && bytes == 0) || seconds == 0; }
};

// Counts the deletions (kDeleted) among the n records just appended to the
// journal of szSharePath, and raises the alarm when one of them passes a
// limit. Called by the journal's writer after a whole append, with the
// identity it appended under (root). Never fails and never throws: whatever
// goes wrong costs an alarm, never the caller's move. errno and the error
// record are kept.
void AlarmCount(const char *szSharePath, const JournalRecord *pRecords, size_t n) noexcept;

// Unmaps the tables of counts this process has mapped (as it does by itself
// once one is idle for about a second); the next deletion maps its table
// again and counts on in it.
void AlarmRelease() noexcept;

// Forgets what this process cached (settings, mapped tables), so that the
// next deletion reads everything again.
void AlarmForget() noexcept;

}  // namespace vornrecycle

#endif
