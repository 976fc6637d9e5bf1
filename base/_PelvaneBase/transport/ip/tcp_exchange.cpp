// TcpMasterDriver: the exchanges over a master's TCP connection. A
// write-then-read that takes the master's lock or runs under the caller's,
// retried after connection resets; the paced write-then-poll beneath it that
// keeps the master's connection-error flag on the base driver; and the raw
// send and receive for families that run a receive loop of their own.
//
// The answer is what one receive brought (at most `num` bytes); a family
// whose frames can arrive in pieces collects them with its own loop over
// `_tcpReadNoLock`.
#include "transport/ip/ip_transport.hpp"

#include "frames.hpp"

#include <algorithm>
#include <string>

namespace brevant::ip_transport {
namespace {

constexpr long kDefaultReceiveSize = 1024;
constexpr double kPacing = 0.01;
constexpr int kResetAttempts = 10;
constexpr double kResetPause = 0.2;

O open_socket(O self) {
    O sock = self.attr("sock"_n);
    if (sock.is_none()) raise_ostrel("MasterNotConnectedException");
    return sock;
}

O writeRead(O self, O data, O num, O noLock) {
    bool warned = false;
    for (int attempt = 1;; ++attempt) {
        try {
            if (is_true(noLock)) return self.attr("_tcpWriteReadNoLock"_n)(data, num);
            return self.attr("_tcpWriteReadLock"_n)(data, num);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ConnectionResetError) || attempt == kResetAttempts) throw;
            if (!warned) {
                log("warning", "%s %s connection reset - retry", self.attr("driverName"_n)(),
                    self.attr("address"_n));
                warned = true;
            }
        }
        sleep_s(kResetPause);
    }
}

O writeReadLock(O self, O data, O num) {
    ThreadLock hold(self);
    return self.attr("_tcpWriteReadNoLock"_n)(data, num);
}

O writeNoLock(O self, O data) {
    sleep_s(kPacing);
    try {
        open_socket(self).attr("sendall"_n)(data);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_BrokenPipeError)) throw;
        log("warning", "%s %s broken pipe - reconnect", self.attr("driverName"_n)(),
            self.attr("address"_n));
        self.attr("_reconnect"_n)();
        open_socket(self).attr("sendall"_n)(data);
    }
    return py::none();
}

O readNoLock(O self, O num) { return open_socket(self).attr("recv"_n)(num); }

// Drops what waits unread on the connection (a reply that came after its
// request gave up), without waiting for more; returns the number of bytes.
O dropStaleNoLock(O self) { return py::int_(frames::drop_stale(self.attr("sock"_n))); }

O writeReadNoLock(O self, O data, O num) {
    if (num.is_none()) num = py::int_(kDefaultReceiveSize);
    self.attr("_tcpWriteNoLock"_n)(data);
    O name = self.attr("driverName"_n)();
    O address = self.attr("address"_n);
    auto connection_error = [&] { frames::mark_connection(self, true); };

    O answer = py::bytes("");
    // At least one receive: an exchange without one would report a closed
    // connection that nobody saw.
    long polls = std::max(1L, O(self.attr("_recvRetries"_n)).cast<long>());
    for (long i = 0; i < polls; ++i) {
        sleep_s(kPacing);
        try {
            answer = self.attr("_tcpReadNoLock"_n)(num);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_TimeoutError)) connection_error();
            throw;
        }
        if (py::len(answer)) break;
    }
    // Nothing but end-of-file: the master closed the connection. That is a
    // failed exchange, not an empty answer; as a reset it lets the locked
    // write-then-read try again, whose send then finds the pipe broken and
    // reconnects.
    if (!py::len(answer)) {
        connection_error();
        raise(PyExc_ConnectionResetError,
              py::str(text(name) + py::str(" ") + text(address) +
                      py::str(": connection closed by the master")));
    }
    frames::mark_connection(self, false);
    return answer;
}

}  // namespace

void define_tcp_exchange(py::module_ &m) {
    O cls = m.attr("TcpMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "_tcpWriteRead", &writeRead, A("data"), A("num") = none, A("noLock") = false);
    def(cls, "_tcpWriteReadLock", &writeReadLock, A("data"), A("num") = none);
    def(cls, "_tcpWriteReadNoLock", &writeReadNoLock, A("data"), A("num") = none);
    def(cls, "_tcpWriteNoLock", &writeNoLock, A("data"));
    def(cls, "_tcpReadNoLock", &readNoLock, A("num"));
    def(cls, "_tcpDropStaleNoLock", &dropStaleNoLock);
}

}  // namespace brevant::ip_transport
