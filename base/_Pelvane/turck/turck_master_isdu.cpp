// TurckIpMasterDriver: device parameters by index and subindex through the
// master's ISDU object, which serves all its ports: the request is written
// into it and the result polled back from it.
//
// The result is read up to "isduTimeout" / 0.02 + 1 times (15 at the
// default 0.28 s), 0.02 s apart: the time-out counts the pauses between the
// reads, not the reads themselves. A result of an earlier request that shows
// up (one whose wait ran out) is dropped and the polling goes on; the result
// of a request that may still run (its wait ran out, it was cut short, or
// its exchange failed) is waited for, in as many reads, before the next
// request, and taken only by its port and index.
#include "turck_master.hpp"

#include <cmath>
#include <limits>

namespace brevant::pelvane::turck_ip {
namespace {

constexpr double kPollInterval = 0.02;

O isdu_gom() { return gom_bytes(gom::Isdu); }

O rwIdent(O port, O index, O subIdx, O id) {
    unsigned p1 = uint_arg(py::int_(port) + py::int_(1), 255);
    unsigned i = uint_arg(index, 0xFFFF);
    unsigned s = uint_arg(subIdx, 255);
    tf::Bytes id_bytes = py::isinstance<py::int_>(id)
                             ? tf::Bytes{static_cast<std::uint8_t>(uint_arg(id, 255))}
                             : to_octets(id);
    tf::Bytes head = {0x08, static_cast<std::uint8_t>(p1), 0xFE, 0x4A};
    head.insert(head.end(), id_bytes.begin(), id_bytes.end());
    head.push_back(static_cast<std::uint8_t>(i >> 8));
    head.push_back(static_cast<std::uint8_t>(i & 0xFF));
    head.push_back(static_cast<std::uint8_t>(s));
    return to_bytes(head);
}

// The master answered the request write with data: the request was not
// taken as asked. Whatever the object may hold after it is read away before
// the next request.
[[noreturn]] void unknown_error(O self) {
    self.attr("_isduStale"_n) = true;
    raise_ostrel("DriverException", "Unknown error, please contact support");
}

O setRead(O self, O g, O port, O index, O subIdx, O /*iodd*/) {
    O head = rwIdent(port, index, subIdx, py::bytes("\x03", 1));
    if (is_true(write_gom(self, py::bytes(g), head))) unknown_error(self);
    return py::none();
}

double clock_s() { return global("time").attr("monotonic"_n)().cast<double>(); }
double isdu_timeout(O self) {
    double bound = py::float_(self.attr("_isduTimeout"_n)).cast<double>();
    return bound > 0 ? bound : 0;
}

// The reads of one wait for a result: one, and one after each pause that
// the time-out holds (a time-out too large for a count waits as if without
// end).
long long isdu_reads(O self) {
    const double pauses = std::ceil(isdu_timeout(self) / kPollInterval - 1e-9);
    return pauses < 1e15 ? static_cast<long long>(pauses) + 1 : std::numeric_limits<long long>::max();
}

struct Result {
    tf::Bytes data;
    bool formed = false;
    unsigned port = 0, index = 0, status = 0, sub = 0;
};

Result examine(tf::Bytes data) {
    Result r;
    r.data = std::move(data);
    const tf::Bytes &d = r.data;
    r.formed = d.size() >= 8 && d[0] == 0x08 && d[2] == 0xFE && d[3] == 0x4A;
    if (r.formed) {
        r.port = d[1];
        r.status = d[4];
        r.index = static_cast<unsigned>(d[5] << 8 | d[6]);
        r.sub = d[7];
    }
    return r;
}

O code_at(const tf::Bytes &d, size_t at) {
    return py::int_(tf::be_uint(tf::View(d).subspan(std::min(at, d.size()),
                                                    std::min<size_t>(2, d.size() - std::min(at, d.size())))));
}

// Requests the master may still run, whose results are owed: (port byte,
// index, when it was given up). The master runs one at a time, in the order
// they came, so their results come before the next request's. An owed
// result is awaited for at most `kOwedLifetimes` times the ISDU time-out
// after it was given up: a master that lost the request never shows it.
constexpr double kOwedLifetimes = 10;

py::list owed_of(O self) {
    O owed = attr_or(self, "_isduOwed"_n, py::none());
    if (!py::isinstance<py::list>(owed)) {
        owed = py::list();
        self.attr("_isduOwed"_n) = owed;
    }
    return owed;
}

void owe(O self, O port, O index) {
    owed_of(self).append(py::make_tuple(py::int_(port).cast<unsigned>() + 1, index, clock_s()));
}

bool is_owed(const py::handle &entry, unsigned port, unsigned index) {
    py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
    return e[0].cast<unsigned>() == port && e[1].cast<unsigned>() == index;
}

O readBack(O self, O g, O port, O index, O subIdx, O iodd, O errNone) {
    unsigned want_port = py::int_(port).cast<unsigned>() + 1;
    unsigned want_index = py::int_(index).cast<unsigned>();
    bool none = is_true(errNone);
    const long long reads = isdu_reads(self);
    Result r;
    // The failure names the last result the master gave, also when that
    // was one of another request and the reads after it found nothing.
    tf::Bytes last;
    auto failed = [&]() -> O {
        // No result in time: the master may still run the request.
        owe(self, port, index);
        if (none) return py::none();
        raise_ostrel("DriverException",
                     py::str("Failed to read ISDU port {}, index {}, subIdx {}: returned {}")
                         .format(port, index, subIdx, py::repr(to_bytes(last))));
    };
    for (long long n = 0;; ++n) {
        if (n > 0) {
            if (n >= reads) break;
            pause_s(kPollInterval);
        }
        r = examine(to_octets(read_gom(self, py::bytes(g))));
        if (r.data.empty()) continue;
        last = r.data;
        if (!r.formed) {
            self.attr("_isduStale"_n) = true;
            if (none) return py::none();
            raise_ostrel("DriverException",
                         py::str("Failed to read ISDU port {}, index {}, subIdx {}: returned {}")
                             .format(port, index, subIdx, py::repr(to_bytes(last))));
        }
        bool matches = r.port == want_port && r.index == want_index;
        if (matches) break;
        // The master's own refusal of a request it could not take.
        if (r.status != 0 && r.port == 0 && r.index == 0xFFFF) {
            if (none) return py::none();
            raise_ostrel("IOLinkException", code_at(r.data, 8), iodd);
        }
        // The result of an earlier request: not ours, keep waiting.
        tlog("debug", "Turck-IP %s: dropped a stale ISDU result %s", self.attr("address"_n),
             to_bytes(r.data));
        r.data.clear();
    }
    if (r.data.empty()) return failed();
    if (r.status != 0) {
        if (none) return py::none();
        raise_ostrel("IOLinkException", code_at(r.data, 10), iodd);
    }
    if (r.sub != uint_arg(subIdx, 255)) {
        if (none) return py::none();
        raise_ostrel("IOLinkException", 0x8012, iodd);
    }
    return to_bytes(tf::View(r.data).subspan(8));
}

// Before a request: what the object still holds from a request answered
// out of turn is read away, and the results of requests the master may
// still run are awaited (as many reads as a request's own wait) and dropped, each only
// when it shows with its own port and index. A result still owed after
// that cannot be told from the result of a request to the same port and
// index: such a request is refused rather than given the other's result.
void drop_stale_result(O self, O port, O index) {
    py::list owed = owed_of(self);
    const double now0 = clock_s(), lifetime = kOwedLifetimes * isdu_timeout(self);
    for (size_t i = py::len(owed); i-- > 0;)
        if (now0 - py::tuple(owed[i])[2].cast<double>() > lifetime) owed.attr("pop"_n)(i);
    if (!py::len(owed) && !is_true(self.attr("_isduStale"_n))) return;
    self.attr("_isduStale"_n) = false;
    const long long reads = isdu_reads(self);
    for (long long n = 0;; ++n) {
        if (n > 0) {
            if (!py::len(owed) || n >= reads) break;
            pause_s(kPollInterval);
        }
        Result r = examine(to_octets(read_gom(self, isdu_gom())));
        if (r.data.empty()) continue;
        tlog("debug", "Turck-IP %s: dropped a stale ISDU result %s", self.attr("address"_n),
             to_bytes(r.data));
        for (size_t i = 0; r.formed && i < py::len(owed); ++i)
            if (is_owed(owed[i], r.port, r.index)) {
                // Those given up before it ran before it: they are not coming.
                for (size_t k = 0; k <= i; ++k) owed.attr("pop"_n)(0);
                break;
            }
    }
    unsigned want_port = py::int_(port).cast<unsigned>() + 1;
    unsigned want_index = py::int_(index).cast<unsigned>();
    for (auto entry : owed)
        if (is_owed(entry, want_port, want_index))
            raise_ostrel("CommException",
                         py::str("Turck-IP {}: an earlier ISDU request of port {}, index {} still "
                                 "runs on the master (no result within {} s); try again later")
                             .format(self.attr("address"_n), port, index, isdu_timeout(self)));
}

// Runs a request and its read-back. When an interrupt or an exit request
// leaves it, or an exchange on the way fails (the request may have reached
// the master before its reply was lost), the request may still be running
// on the master: its result is owed. Only an answer of the master's own (an
// IO-Link error, a result not as asked) ends it for sure; no result in time
// is owed by the read-back itself.
template <typename F>
void request_and_read_back(O self, O port, O index, F &&run) {
    try {
        run();
    } catch (py::error_already_set &e) {
        O tree = ostrel();
        bool answered = e.matches(tree.attr("IOLinkException"_n)) ||
                        (e.matches(tree.attr("DriverException"_n)) && !e.matches(tree.attr("CommException"_n)));
        if (!answered) owe(self, port, index);
        throw;
    }
}

void add_duration(O stat, O t0) {
    if (is_true(stat)) stat.attr("sendReceiveDuration"_n).attr("add"_n)(wall_time() - t0);
}

O read(O self, O port, O index, O subIdx, O stat, O iodd, O noLock) {
    O t0 = wall_time();
    O result;
    {
        LockHold hold(self.attr("_commThreadLock"_n), self);
        if (!(py::int_(index) > py::int_(2))) {
            py::tuple ident(self.attr("readIdent"_n)(port, noLock));
            if (!is_true(ident[0]) || !is_true(ident[1]) || !is_true(ident[2]))
                raise_ostrel("IOLinkException", 0x1000, iodd);
        }
        drop_stale_result(self, port, index);
        request_and_read_back(self, port, index, [&] {
            setRead(self, isdu_gom(), port, index, subIdx, iodd);
            result = readBack(self, isdu_gom(), port, index, subIdx, iodd, py::bool_(false));
        });
    }
    add_duration(stat, t0);
    return result;
}

O write(O self, O port, O index, O subIdx, O data, O stat, O iodd) {
    O t0 = wall_time();
    O head = rwIdent(port, index, subIdx, py::bytes("\x02", 1));
    O request = head + builtins().attr("bytes"_n)(data);
    {
        LockHold hold(self.attr("_commThreadLock"_n), self);
        drop_stale_result(self, port, index);
        request_and_read_back(self, port, index, [&] {
            if (is_true(write_gom(self, isdu_gom(), request))) unknown_error(self);
            readBack(self, isdu_gom(), port, index, subIdx, iodd, py::bool_(false));
        });
    }
    add_duration(stat, t0);
    return py::int_(0);
}

}  // namespace

void define_turck_master_isdu(py::module_ &m) {
    O cls = m.attr("TurckIpMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *n) { return py::arg(n); };
    def(cls, "read", &read, A("port"), A("index"), A("subIdx") = 0, A("stat") = none,
        A("iodd") = none, A("noLock") = false);
    def(cls, "write", &write, A("port"), A("index"), A("subIdx"), A("data"), A("stat"),
        A("iodd") = none);
    def_static(cls, "_rwIdent", &rwIdent, A("port"), A("index"), A("subIdx"), A("id"));
    def(cls, "_setRead", &setRead, A("gom"), A("port"), A("index"), A("subIdx"), A("iodd"));
    def(cls, "_readBack", &readBack, A("gom"), A("port"), A("index"), A("subIdx"), A("iodd"),
        A("errNone") = false);
}

}  // namespace brevant::pelvane::turck_ip
