// Whole frames from a byte stream (a serial line, a TCP socket). The family's
// plain C++ core says how long a frame is from its first octets; the
// transport reads exactly that, each read bounded by the line's time-out and
// the number of silent reads by the caller's retries.
#pragma once

#include "kit.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace brevant::frames {

using O = py::object;

// How a family's frames tell their length.
struct Framing {
    // The octets at the head of a frame that tell its length.
    std::size_t head;
    // The whole frame's length, head included, from the head octets.
    long long (*length)(byte_span head);
};

struct Frame {
    std::string bytes;     // what was read, starting with what the caller had
    long long silent = 0;  // reads that brought nothing
    bool complete = false;
};

// The length a frame's head states, or -1 while the head is not all there.
inline long long stated_length(const std::string &buf, const Framing &f) {
    if (buf.size() < f.head) return -1;
    return f.length(byte_span(reinterpret_cast<const std::uint8_t *>(buf.data()), f.head));
}

// Reads one whole frame after the octets `buf` already holds. `read(n)`
// returns up to n octets, none when nothing came within the line's
// time-out; after `retries` silent reads the frame is given up incomplete.
// A head that states a length shorter than itself is complete as it stands:
// the caller refuses it.
template <class Read>
Frame read_frame(Read &&read, const Framing &f, long long retries, std::string buf = {}) {
    Frame out{std::move(buf)};
    for (;;) {
        long long total = stated_length(out.bytes, f);
        long long want = total < 0 ? static_cast<long long>(f.head - out.bytes.size())
                                   : std::max(0LL, total - static_cast<long long>(out.bytes.size()));
        if (total >= 0 && (total < static_cast<long long>(f.head) || want == 0)) break;
        std::string got = read(want);
        if (got.empty()) {
            if (++out.silent >= retries) return out;
            continue;
        }
        out.bytes += got;
    }
    out.complete = true;
    return out;
}

// `read_frame` over a pyserial line or anything with `read(n)`.
inline Frame read_frame_from(O line, const Framing &f, long long retries, std::string buf = {}) {
    return read_frame([&](long long n) { return py::bytes(line.attr("read"_n)(n)).cast<std::string>(); },
                      f, retries, std::move(buf));
}

// Drops what waits unread on a socket (a reply that came after its request
// gave up), without waiting for more; returns the number of octets. Nothing
// waiting, or a connection that is gone, ends it quietly: the send that
// follows reports the latter. The socket keeps its time-out.
inline std::size_t drop_stale(O sock) {
    if (sock.is_none()) return 0;
    O timeout = sock.attr("gettimeout"_n)();
    std::size_t dropped = 0;
    sock.attr("settimeout"_n)(0.0);
    try {
        for (;;) {
            std::size_t n = py::len(sock.attr("recv"_n)(4096));
            if (n == 0) break;
            dropped += n;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            sock.attr("settimeout"_n)(timeout);
            throw;
        }
    }
    sock.attr("settimeout"_n)(timeout);
    return dropped;
}

// What the answers still owed on a link belong to: for a serial line the
// port it opens, not the line object. A line opened again on that port may
// still get them from the master, and no closed line is kept alive for
// them. Anything else (a socket) stands for itself.
inline O link_of(O line) {
    O port = attr_or(line, "port"_n, py::none());
    return PyUnicode_Check(port.ptr()) ? port : line;
}
inline bool same_link(O a, O b) {
    return a.is(b) || (a && b && PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr()) && a.equal(b));
}

// Writes a request on a master's serial line. The master's connection-error
// flag `_hasConnErr` follows the outcome: set when the serial library
// refuses the write (`serial_error`, its exception class), cleared on
// success. With `drop_stale`, input that waits on the line before the
// request (an answer that came after its request gave up) is dropped first,
// so the first octet read afterwards starts the new answer.
inline void serial_send(O self, O line, O data, py::handle serial_error, bool drop_stale) {
    try {
        if (drop_stale) line.attr("reset_input_buffer"_n)();
        line.attr("write"_n)(data);
    } catch (py::error_already_set &e) {
        if (e.matches(serial_error)) self.attr("_hasConnErr"_n) = true;
        throw;
    }
    self.attr("_hasConnErr"_n) = false;
}

// The connection-error flag of an IP master, kept by its base driver under
// the master's address (`_hasConnErr`): set when an exchange found the
// connection failing, cleared by the next exchange that went through; each
// change logged once at debug level.
inline void mark_connection(O self, bool failed) {
    O errors = self.attr("baseDrv"_n).attr("_hasConnErr"_n);
    O address = self.attr("address"_n);
    bool was = is_true(errors.attr("get"_n)(address, false));
    if (failed != was)
        log("debug", failed ? "%s %s: connection error" : "%s %s: connection back again",
            self.attr("driverName"_n)(), address);
    errors[address] = py::bool_(failed);
}

}  // namespace brevant::frames
