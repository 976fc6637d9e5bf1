// Deadlines on sockets, kept by one watcher thread of the process: when a
// socket's deadline passes, the watcher shuts it down, so a receive that is
// waiting on it returns at once (with the end of the stream).
//
// Plain C++, no Python: the watcher never takes the interpreter's lock. It
// works on its own duplicate of the descriptor, so a socket that its owner
// closes (and whose number the system hands out again) is never touched: the
// duplicate keeps the socket itself alive until the deadline is withdrawn.
//
// A child made by fork starts with no watches and a watcher of its own: the
// sockets of its parent's exchanges are not its business, even where it
// shares them.
#pragma once

#include <chrono>
#include <cstdint>

namespace brevant::ip_transport {

using SteadyClock = std::chrono::steady_clock;

// The point `seconds` from now; a span the clock cannot hold (very large,
// infinite) ends at the clock's last point.
SteadyClock::time_point steady_deadline(double seconds);

// The watch of one socket; withdraw it with `unwatch_socket`.
struct SocketWatch {
    std::uint64_t id = 0;  // 0: nothing is watched
};

// Watches `fd` (which stays the caller's) until `deadline`. Returns an empty
// watch when the descriptor cannot be duplicated or no watcher can run.
SocketWatch watch_socket(int fd, SteadyClock::time_point deadline);

// Withdraws a watch; true when its deadline had passed and the socket was
// shut down. After this returns, the watcher no longer touches the socket.
bool unwatch_socket(SocketWatch watch);

}  // namespace brevant::ip_transport
