#include "transport/ip/socket_deadlines.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace brevant::ip_transport {

namespace {

using Clock = std::chrono::steady_clock;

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
    SocketWatch watch(int fd, double seconds) {
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return {};
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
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

private:
    // Under the mutex. A child process made by fork has no watcher thread,
    // whatever its parent had: it starts its own.
    bool ensure_running() {
        pid_t pid = ::getpid();
        if (running_pid_ == pid) return true;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error &) {
            return false;
        }
        running_pid_ = pid;
        return true;
    }

    void run() {
        std::unique_lock lock(mutex_);
        pid_t mine = ::getpid();
        for (;;) {
            if (running_pid_ != mine) return;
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
    std::uint64_t last_id_ = 0;
    pid_t running_pid_ = 0;
    Clock::time_point wake_at_ = Clock::time_point::min();
};

// Made once and never destroyed: the detached watcher may still be waiting
// when the process exits.
Watcher &watcher() {
    static Watcher *w = new Watcher();
    return *w;
}

}  // namespace

SocketWatch watch_socket(int fd, double seconds) { return watcher().watch(fd, seconds); }

bool unwatch_socket(SocketWatch watch) { return watcher().unwatch(watch); }

}  // namespace brevant::ip_transport
