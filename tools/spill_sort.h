// A sort in bounded memory for the tool's listings: records are kept in
// memory up to a budget, then sorted and set aside as a run in an unnamed
// temporary file, and the runs are merged when read back. What fits in the
// budget never touches a file.
#ifndef VORN_TOOL_SPILL_SORT_H
#define VORN_TOOL_SPILL_SORT_H

#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/unique.h"

namespace vorncli {

// An unnamed file of runs: O_TMPFILE in $TMPDIR (else /tmp), mode 0600, or,
// where the file system lacks O_TMPFILE, a random name made with O_EXCL and
// unlinked at once. No other user can open it or plant one in its place.
class SpillFile {
public:
    // False (errno set) when no such file can be made.
    bool Open();
    bool IsOpen() const { return fd_.valid(); }
    // Appends data; *pOffset gets where it starts. False on a short write.
    bool Append(const std::string &data, uint64_t *pOffset);
    // Forgets what was appended from offset on (a run that failed half way).
    void Rewind(uint64_t offset);
    // Up to n bytes at offset; -1 on failure.
    ssize_t ReadAt(uint64_t offset, char *buf, size_t n) const;

private:
    vornrecycle::UniqueFd fd_;
    uint64_t size_ = 0;
};

// Byte coding of the records the sorts set aside.
inline void PutU64(std::string *pOut, uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<char>(v >> (8 * i));
    pOut->append(b, 8);
}
inline void PutText(std::string *pOut, const std::string &s) {
    PutU64(pOut, s.size());
    pOut->append(s);
}
// Reads what PutU64 and PutText wrote; every read is checked against the
// end, so a damaged file gives false rather than garbage.
class SpillReader {
public:
    SpillReader(const char *p, size_t n) : p_(p), end_(p + n) {}
    bool U64(uint64_t *pV) {
        if (end_ - p_ < 8)
            return false;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<uint64_t>(static_cast<unsigned char>(p_[i])) << (8 * i);
        p_ += 8;
        *pV = v;
        return true;
    }
    bool Text(std::string *pS) {
        uint64_t n = 0;
        if (!U64(&n) || n > static_cast<uint64_t>(end_ - p_))
            return false;
        pS->assign(p_, static_cast<size_t>(n));
        p_ += n;
        return true;
    }
    bool AtEnd() const { return p_ == end_; }

private:
    const char *p_;
    const char *end_;
};

// Records per run from the environment (VORNRECYCLE_TEST_RUN_RECORDS, for
// the tests that need several runs out of a few rows), else 0: the budget
// in bytes decides.
size_t RunRecordsFromEnvironment();

// Sorts records of type T by less, which must order any two distinct
// records (end it with a sequence number). T provides, as free functions found by
// argument lookup: size_t SpillCost(const T &) (its bytes in memory),
// void SpillEncode(const T &, std::string *) (appending) and
// bool SpillDecode(SpillReader *, T *).
//
// Add the records, call Finish once, then Next until it says there are no
// more. compact, when given, may drop records of the sorted run in memory
// (it is told whether an earlier run was set aside already); what it keeps
// stays in memory while it takes less than half the budget.
template <class T>
class SpillSorter {
public:
    using Less = std::function<bool(const T &, const T &)>;
    using Compact = std::function<void(std::vector<T> *, bool blSpilledBefore)>;

    explicit SpillSorter(Less less, size_t cbBudget = 2u << 20, Compact compact = nullptr)
        : less_(std::move(less)), compact_(std::move(compact)), budget_(cbBudget),
          maxRecords_(RunRecordsFromEnvironment()) {}
    SpillSorter(const SpillSorter &) = delete;
    SpillSorter &operator=(const SpillSorter &) = delete;

    void Add(T &&t) {
        cost_ += SpillCost(t);
        mem_.push_back(std::move(t));
        if (cost_ >= budget_ || (maxRecords_ && mem_.size() >= maxRecords_))
            EndRun(false);
    }

    // Whether a run went to the file (or was kept aside in memory because
    // the file failed): the records are not all in Memory().
    bool Spilled() const { return !runs_.empty(); }
    // Sorts what is in memory (compacted once more); after Finish and
    // without Spilled() it is everything, in order.
    std::vector<T> &Memory() { return mem_; }
    const std::vector<T> &Memory() const { return mem_; }

    // Ends the adding: sorts the last run and starts the merge.
    void Finish() {
        if (runs_.empty()) {
            SortMemory();
            return;
        }
        // The last records join the others in the file, and the memory of
        // the runs goes back before the merge takes its buffers.
        if (!mem_.empty())
            EndRun(true);
        std::vector<T>().swap(mem_);
        // The read buffers share about a quarter of the budget.
        const size_t each = std::max<size_t>(4096, budget_ / 4 / runs_.size());
        for (size_t i = 0; i < runs_.size(); ++i) {
            runs_[i].chunk = each;
            Advance(&runs_[i]);
            if (runs_[i].has)
                heap_.push_back(i);
        }
        heapLess_ = [this](size_t a, size_t b) { return less_(runs_[b].head, runs_[a].head); };
        std::make_heap(heap_.begin(), heap_.end(), heapLess_);
        merging_ = true;
    }

    // The next record in order into *pOut; false at the end or when a run
    // could not be read back (then Failed()).
    bool Next(T *pOut) {
        if (!merging_) {
            if (pos_ >= mem_.size()) {
                if (!mem_.empty())
                    std::vector<T>().swap(mem_);
                return false;
            }
            *pOut = std::move(mem_[pos_++]);
            return true;
        }
        // A heap of the runs by their heads (less is a total order, so the
        // heap needs no tie rule).
        if (heap_.empty())
            return false;
        std::pop_heap(heap_.begin(), heap_.end(), heapLess_);
        Run *best = &runs_[heap_.back()];
        *pOut = std::move(best->head);
        Advance(best);  // a failure ends that run; Failed() says so at the end
        if (best->has)
            std::push_heap(heap_.begin(), heap_.end(), heapLess_);
        else
            heap_.pop_back();
        return true;
    }
    bool Failed() const { return failed_; }

private:
    struct Run {
        std::vector<T> mem;  // a run kept in memory (the file failed)
        size_t memPos = 0;
        uint64_t offset = 0, length = 0, done = 0;  // a run in the file
        bool inFile = false;
        std::string buf;
        size_t bufPos = 0;
        size_t chunk = 0;
        bool has = false;
        T head;
    };

    void SortMemory() {
        // less is a total order (the callers end it with the record's
        // place), so no stable sort is needed: it would want a buffer as
        // large as the run.
        std::sort(mem_.begin(), mem_.end(), less_);
        if (compact_) {
            compact_(&mem_, !runs_.empty());
            cost_ = 0;
            for (const T &t : mem_)
                cost_ += SpillCost(t);
        }
    }

    // Sorts the records in memory and sets them aside as a run, unless
    // compaction left them room (not for the last run).
    void EndRun(bool blLast) {
        SortMemory();
        if (!blLast && cost_ < budget_ / 2 && (!maxRecords_ || mem_.size() < maxRecords_ / 2 + 1) && compact_)
            return;  // compaction made room
        Run r;
        bool ok = file_.IsOpen() || file_.Open();
        if (ok) {
            // Written in pieces, so the coded run never doubles the memory.
            std::string data;
            uint64_t at = 0;
            bool first = true;
            for (size_t i = 0; ok && i < mem_.size(); ++i) {
                const size_t mark = data.size();
                PutU64(&data, 0);
                SpillEncode(mem_[i], &data);
                const uint64_t n = data.size() - mark - 8;
                for (int b = 0; b < 8; ++b)
                    data[mark + b] = static_cast<char>(n >> (8 * b));
                if (data.size() >= (256u << 10) || i + 1 == mem_.size()) {
                    ok = file_.Append(data, &at);
                    if (first)
                        r.offset = at;
                    first = false;
                    r.length += data.size();
                    data.clear();
                }
            }
            if (!ok)
                file_.Rewind(r.offset);
        }
        if (ok) {
            r.inFile = true;
            mem_.clear();
        } else {
            r.length = 0;
            r.mem = std::move(mem_);  // no room in a file: held, as it would be without one
            mem_.clear();
        }
        cost_ = 0;
        runs_.push_back(std::move(r));
    }

    // Loads the next record of run r into its head.
    void Advance(Run *r) {
        r->has = false;
        if (!r->inFile) {
            if (r->memPos < r->mem.size()) {
                r->head = std::move(r->mem[r->memPos++]);
                r->has = true;
            } else {
                std::vector<T>().swap(r->mem);
            }
            return;
        }
        uint64_t n = 0;
        if (!Fill(r, 8))
            return;
        SpillReader len(r->buf.data() + r->bufPos, 8);
        len.U64(&n);
        if (n > r->length || !Fill(r, 8 + static_cast<size_t>(n))) {
            failed_ = true;
            return;
        }
        SpillReader rd(r->buf.data() + r->bufPos + 8, static_cast<size_t>(n));
        if (!SpillDecode(&rd, &r->head) || !rd.AtEnd()) {
            failed_ = true;
            return;
        }
        r->bufPos += 8 + static_cast<size_t>(n);
        r->has = true;
    }

    // Makes at least n unread bytes of the run buffered; false at its end
    // (failed_ set when the end cuts a record or the read fails).
    bool Fill(Run *r, size_t n) {
        if (r->buf.size() - r->bufPos >= n)
            return true;
        r->buf.erase(0, r->bufPos);
        r->bufPos = 0;
        while (r->buf.size() < n) {
            const uint64_t left = r->length - r->done;
            if (left == 0) {
                if (!r->buf.empty())
                    failed_ = true;
                std::string().swap(r->buf);
                return false;
            }
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, std::max(r->chunk, n - r->buf.size())));
            const size_t old = r->buf.size();
            r->buf.resize(old + want);
            const ssize_t got = file_.ReadAt(r->offset + r->done, &r->buf[old], want);
            if (got <= 0) {
                failed_ = true;
                return false;
            }
            r->buf.resize(old + static_cast<size_t>(got));
            r->done += static_cast<uint64_t>(got);
        }
        return true;
    }

    Less less_;
    Compact compact_;
    size_t budget_;
    size_t maxRecords_;
    size_t cost_ = 0;
    std::vector<T> mem_;
    size_t pos_ = 0;
    std::vector<Run> runs_;
    std::vector<size_t> heap_;  // runs with a head, by it
    std::function<bool(size_t, size_t)> heapLess_;
    SpillFile file_;
    bool merging_ = false;
    bool failed_ = false;
};

}  // namespace vorncli

#endif
