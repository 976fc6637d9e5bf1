// TurckIpMasterDriver: device parameters by index and subindex through the
// master's ISDU object, which serves all its ports: the request is written
// into it and the result polled back from it.
//
// The wait for the result is bounded by the option "isduTimeout" (seconds of
// waiting between polls). A result of an earlier request that shows up (one
// whose wait ran out) is dropped and the polling goes on; after a request
// that failed, what the object still holds is read away before the next one,
// and after one cut short or whose exchange failed, its result is waited for
// first.
#include "turck_master.hpp"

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

int polls_of(O self) {
    double bound = py::float_(self.attr("_isduTimeout"_n)).cast<double>();
    if (!(bound > 0)) return 1;
    return 1 + static_cast<int>(bound / kPollInterval + 0.5);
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

O readBack(O self, O g, O port, O index, O subIdx, O iodd, O errNone) {
    unsigned want_port = py::int_(port).cast<unsigned>() + 1;
    unsigned want_index = py::int_(index).cast<unsigned>();
    bool none = is_true(errNone);
    int polls = polls_of(self);
    Result r;
    // The failure names the last result the master gave, also when that
    // was one of another request and the reads after it found nothing.
    tf::Bytes last;
    auto failed = [&]() -> O {
        self.attr("_isduStale"_n) = true;
        if (none) return py::none();
        raise_ostrel("DriverException",
                     py::str("Failed to read ISDU port {}, index {}, subIdx {}: returned {}")
                         .format(port, index, subIdx, py::repr(to_bytes(last))));
    };
    for (int i = 0; i < polls; ++i) {
        if (i) pause_s(kPollInterval);
        r = examine(to_octets(read_gom(self, py::bytes(g))));
        if (r.data.empty()) continue;
        last = r.data;
        if (!r.formed) return failed();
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
    self.attr("_isduStale"_n) = false;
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

// A result still held from a request whose wait ran out is read away first.
// A request whose wait was cut short (Ctrl-C) may still be running: its
// result is waited for as a read-back waits, so that it cannot come in place
// of the next request's.
void drop_stale_result(O self) {
    bool running = is_true(py::getattr(self, "_isduPending"_n, py::bool_(false)));
    if (!running && !is_true(self.attr("_isduStale"_n))) return;
    int polls = running ? polls_of(self) : 1;
    for (int i = 0; i < polls; ++i) {
        if (i) pause_s(kPollInterval);
        O stale = read_gom(self, isdu_gom());
        if (!is_true(stale)) continue;
        tlog("debug", "Turck-IP %s: dropped a stale ISDU result %s", self.attr("address"_n), stale);
        break;
    }
    self.attr("_isduStale"_n) = false;
    self.attr("_isduPending"_n) = false;
}

// Runs a request and its read-back. When an interrupt or an exit request
// leaves it, or an exchange on the way fails (the request may have reached
// the master before its reply was lost), the request may still be running
// on the master. Only an answer of the master's own (an IO-Link error, a
// result not as asked, no result in time) ends it for sure.
template <typename F>
void request_and_read_back(O self, F &&run) {
    try {
        run();
    } catch (py::error_already_set &e) {
        O tree = ostrel();
        bool answered = e.matches(tree.attr("IOLinkException"_n)) ||
                        (e.matches(tree.attr("DriverException"_n)) && !e.matches(tree.attr("CommException"_n)));
        if (!answered) self.attr("_isduPending"_n) = true;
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
        LockHold hold(self.attr("_commThreadLock"_n));
        if (!(py::int_(index) > py::int_(2))) {
            py::tuple ident(self.attr("readIdent"_n)(port, noLock));
            if (!is_true(ident[0]) || !is_true(ident[1]) || !is_true(ident[2]))
                raise_ostrel("IOLinkException", 0x1000, iodd);
        }
        drop_stale_result(self);
        request_and_read_back(self, [&] {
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
        LockHold hold(self.attr("_commThreadLock"_n));
        drop_stale_result(self);
        request_and_read_back(self, [&] {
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
