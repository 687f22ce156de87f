// The thread that lets go of what a process-wide cache holds once it is
// idle (the journal's writers, the movers' held directories, the alarm's
// tables), so that nothing keeps a volume busy for long after its last use.
#ifndef VORN_IDLE_REAPER_H
#define VORN_IDLE_REAPER_H

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

namespace vornrecycle {

// One per cache, made with the cache and never destroyed. While it runs it
// wakes four times a second and calls the cache's sweep with the cache's
// lock held; it ends once the sweep says nothing is held any more.
class IdleReaper {
public:
    // sweep: called with *mu held; lets go of what is idle and tells
    // whether anything is still held.
    IdleReaper(std::mutex *mu, bool (*sweep)()) : mu_(mu), sweep_(sweep) {}
    IdleReaper(const IdleReaper &) = delete;
    IdleReaper &operator=(const IdleReaper &) = delete;

    // With *mu held: starts the thread unless it runs. false when no thread
    // could be made; the caller must then hold nothing past its call.
    bool EnsureLocked() {
        if (running_)
            return true;
        try {
            std::thread([this] { Run(); }).detach();
        } catch (const std::system_error &) {
            return false;
        }
        running_ = true;
        return true;
    }

    // In a child made by fork, with *mu held: the thread was the parent's.
    void ForgetInChild() { running_ = false; }

private:
    void Run() {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            std::lock_guard<std::mutex> lock(*mu_);
            if (!sweep_()) {
                running_ = false;
                return;
            }
        }
    }

    std::mutex *mu_;
    bool (*sweep_)();
    bool running_ = false;
};

}  // namespace vornrecycle

#endif
