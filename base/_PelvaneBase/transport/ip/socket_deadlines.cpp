#include "transport/ip/socket_deadlines.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace brevant::ip_transport {

SteadyClock::time_point steady_deadline(double seconds) {
    auto now = SteadyClock::now();
    auto room = (SteadyClock::time_point::max() - now).count();
    double ticks = std::chrono::duration<double, SteadyClock::period>(
                       std::chrono::duration<double>(seconds))
                       .count();
    // Compared as floating point first: a span past the room left (or not a
    // number) has no integer form to compare.
    if (!(ticks < static_cast<double>(room))) return SteadyClock::time_point::max();
    if (ticks <= 0) return now;
    auto span = static_cast<SteadyClock::rep>(ticks);
    // The room, rounded to a float, may have grown past itself.
    if (span >= room) return SteadyClock::time_point::max();
    return now + SteadyClock::duration(span);
}

namespace {

using Clock = SteadyClock;

// The watcher wakes at the nearest deadline, and at least this often while
// idle, so that a new watch needs no wake-up unless it is due sooner.
constexpr auto kIdleWake = std::chrono::seconds(1);

struct Entry {
    int fd;  // our own duplicate
    Clock::time_point deadline;
    bool fired;
};

class Watcher {
public:
    // Numbers go on from `last_id`, so that a watch handed out before a fork
    // never names one of the child's.
    explicit Watcher(std::uint64_t last_id = 0) : last_id_(last_id) {}

    SocketWatch watch(int fd, Clock::time_point deadline) {
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return {};
        std::unique_lock lock(mutex_);
        if (!ensure_running()) {
            lock.unlock();
            ::close(own);
            return {};
        }
        std::uint64_t id = ++last_id_;
        entries_.emplace(id, Entry{own, deadline, false});
        if (deadline < wake_at_) wake_.notify_one();
        return {id};
    }

    bool unwatch(SocketWatch w) {
        if (!w.id) return false;
        std::lock_guard lock(mutex_);
        auto it = entries_.find(w.id);
        if (it == entries_.end()) return false;
        bool fired = it->second.fired;
        ::close(it->second.fd);
        entries_.erase(it);
        return fired;
    }

    // Around a fork: the lock is held across it, so the child's copy of the
    // table is whole.
    void before_fork() { mutex_.lock(); }
    void after_fork_in_parent() { mutex_.unlock(); }

    // In the child, with the lock of before_fork held and no other thread:
    // the duplicates are closed, never shut down (the sockets are the
    // parent's as well). The lock and condition stay behind with the rest:
    // the parent's watcher thread, which the child lacks, may have been
    // waiting on them. Returns the last number handed out.
    std::uint64_t leave_in_child() {
        for (auto &[id, e] : entries_) ::close(e.fd);
        entries_.clear();
        return last_id_;
    }

private:
    // Under the mutex. The thread starts with the first watch.
    bool ensure_running() {
        if (running_) return true;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error &) {
            return false;
        }
        running_ = true;
        return true;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto now = Clock::now();
            wake_at_ = now + kIdleWake;
            for (auto &[id, e] : entries_) {
                if (e.fired) continue;
                if (e.deadline <= now) {
                    ::shutdown(e.fd, SHUT_RDWR);
                    e.fired = true;
                } else if (e.deadline < wake_at_) {
                    wake_at_ = e.deadline;
                }
            }
            wake_.wait_until(lock, wake_at_);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t last_id_;
    bool running_ = false;
    Clock::time_point wake_at_ = Clock::time_point::min();
};

// The watcher of this process. Made once and never destroyed: the detached
// watcher may still be waiting when the process exits. A child made by fork
// replaces its copy with a fresh one and leaves the copy as it is: nothing of
// it can be safely used or destroyed there.
Watcher *current = nullptr;

void before_fork() { current->before_fork(); }
void after_fork_in_parent() { current->after_fork_in_parent(); }
void after_fork_in_child() { current = new Watcher(current->leave_in_child()); }

Watcher &watcher() {
    static const bool made = [] {
        current = new Watcher();
        ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
        return true;
    }();
    (void)made;
    return *current;
}

}  // namespace

SocketWatch watch_socket(int fd, SteadyClock::time_point deadline) {
    return watcher().watch(fd, deadline);
}

bool unwatch_socket(SocketWatch watch) { return watcher().unwatch(watch); }

}  // namespace brevant::ip_transport
