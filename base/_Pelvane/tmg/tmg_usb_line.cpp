// TmgUsbSerialMasterDriver: the TMG telegram exchange over the serial line.
// The line is a plain byte stream; telegrams are cut from it by their length
// field. What the master sends unasked is set aside on the way: event
// telegrams go to the event buffers, stream telegrams to the stream buffer.
//
// An answer that comes after its exchange gave up, or was interrupted, is
// not taken for the answer to a later request: what waits on the line before
// a request goes is taken away first, and an answer still due that cannot be
// the request's own, or an answer for another port, is dropped when it comes
// (core/tmg_answers_due.hpp). One receive waits its budget from its start,
// whatever is set aside on the way.
#include "tmg/tmg_usb.hpp"
#include "tmg/tmg_due.hpp"

#include "frames.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace brevant::tmg_usb {
namespace {

constexpr std::uint8_t STX = 0x02, CMD_EVENT = 0x04, CMD_STREAM = 0x20;
const char STATUS_REQUEST[] = "\x05\x00\x02\x67\x00";
const char STATUS_HEAD[] = "\x14\x00\x02\x67";

O serial_module() { return import("serial"_n); }

std::string dotted_lower(const std::string &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += '.';
        auto c = static_cast<unsigned char>(b[i]);
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

void log_traffic(O self, const char *what, O telegram) {
    log("debugSendRecv", (std::string("TMG-USB %s: ") + what + " %s").c_str(),
        self.attr("address"_n), telegram);
}

const frames::Framing kFraming{2, &tmg::usb_telegram_length};

long long length_of(const std::string &buf) { return frames::stated_length(buf, kFraming); }

// ---------------------------------------------------------------------------
// Writing and the exchange

O sendTMGdata(O self, O data, O wait) {
    log_traffic(self, "send", data);
    frames::serial_send(self, self.attr("handle"_n), telegram_bytes(data),
                        serial_module().attr("SerialException"_n), false);
    if (py::float_(wait).cast<double>() > 0) pelvane::sleep_s(py::float_(wait));
    return py::none();
}

void settle(O self, tmg::telegram_head asked);
bool not_the_answer(O self, tmg::telegram_head asked, O answer, tmg::exchange_end &end);
void note_dues(O self, tmg::telegram_head asked, tmg::exchange_end &end);
O recvTMG(O self, O stat, O readStream);
O receive(O self, O stat, O readStream, double &until);
void drop_trailing_status(O self);

O sendTMGnoLock(O self, O bytesdata, O stat, O wait) {
    O t0 = now();
    tmg::telegram_head asked = tmg::head_of(telegram_bytes(bytesdata));
    settle(self, asked);
    tmg::exchange_end end;
    O answer;
    try {
        tmg::send_counted(end, [&] { self.attr("_sendTMGdata"_n)(bytesdata, wait); });
        O recv = self.attr("_recvTMG"_n);
        // What is dropped on the way does not lengthen the wait for the
        // answer.
        double until = -1;
        const bool own = tmg::bound_from(recv, self, &recvTMG);
        do {
            answer = own ? receive(self, stat, tmg::default_of(recv, 2), until) : recv(stat);
        } while (not_the_answer(self, asked, answer, end));
        // Only behind the answer taken: behind a telegram dropped on the way
        // the status answer may be this request's own.
        if (own) drop_trailing_status(self);
    } catch (py::error_already_set &e) {
        tmg::note_failed_exchange(
            end, e, [&](tmg::exchange_end &ended) { note_dues(self, asked, ended); });
        throw;
    }
    if (is_true(stat)) stat.attr("sendReceiveDuration"_n).attr("add"_n)(now() - t0);
    return answer;
}

O sendTMG(O self, O bytesdata, O stat, O wait) {
    ThreadLock hold(self);
    return self.attr("_sendTMGnoLock"_n)(bytesdata, stat, wait);
}

// ---------------------------------------------------------------------------
// Receiving

// Reads until the telegram at the head of `buf` is complete or the line
// stays silent for `retries` reads. Past `deadline` (steady clock; 0: none)
// only what already waits on the line is read: a length damaged on the way
// would otherwise have its telegram completed from whatever the master
// sends for as long as it sends.
void read_telegram(O self, std::string &buf, O stat, long long retries, double deadline) {
    O t0 = now();
    O handle = self.attr("handle"_n);
    auto read = [&](long long n) {
        if (deadline > 0 && tmg::steady_seconds() >= deadline) {
            long long waiting = py::int_(handle.attr("in_waiting"_n)).cast<long long>();
            if (waiting <= 0) return std::string();
            n = std::min(n, waiting);
        }
        return py::bytes(handle.attr("read"_n)(n)).cast<std::string>();
    };
    frames::Frame frame = frames::read_frame(read, kFraming, retries, std::move(buf));
    buf = std::move(frame.bytes);
    if (is_true(stat)) {
        stat.attr("receiveDuration"_n).attr("add"_n)(now() - t0);
        stat.attr("receiveRepeats"_n).attr("add"_n)(frame.silent);
    }
}

// Whether `head` begins like a status answer, as far as it goes.
bool status_head(byte_span head) {
    return std::equal(head.begin(), head.end(), reinterpret_cast<const std::uint8_t *>(STATUS_HEAD));
}

long long status_length(byte_span head) {
    return status_head(head) ? tmg::usb_telegram_length(head) : static_cast<long long>(head.size());
}

// A status answer is read whole; any other telegram only to its head.
const frames::Framing kStatusFraming{4, &status_length};

// A status answer right behind an answer belongs to a poll whose own
// receive gave up; it answers nothing that is still asked. Left on the line,
// the next request would take it for its answer, so it is taken off with the
// answer and dropped. Only what already waits on the line is looked at: the
// answer is not held back to see whether more comes. A status answer begun
// there is read to its end (the master is sending it), anything else stays
// in the surplus for the next receive.
void drop_trailing_status(O self) {
    std::string rest = py::bytes(self.attr("nextdata"_n)).cast<std::string>();
    O handle = self.attr("handle"_n);
    if (handle.is_none()) return;
    if (rest.size() < kStatusFraming.head) {
        py::int_ waiting(handle.attr("in_waiting"_n));
        if (waiting > py::int_(0)) rest += py::bytes(handle.attr("read"_n)(waiting)).cast<std::string>();
    }
    std::size_t seen = std::min(rest.size(), kStatusFraming.head);
    if (seen > 0 && status_head(byte_span(reinterpret_cast<const std::uint8_t *>(rest.data()), seen))) {
        long long retries = py::int_(self.attr("_recvRetries"_n)).cast<long long>();
        rest = frames::read_frame_from(handle, kStatusFraming, retries, std::move(rest)).bytes;
        // Also a status answer cut short by a silent line is dropped: what
        // came of it can start no telegram.
        long long length = frames::stated_length(rest, kStatusFraming);
        if (length > static_cast<long long>(kStatusFraming.head))
            rest.erase(0, std::min<std::size_t>(rest.size(), length));
    }
    self.attr("nextdata"_n) = py::bytes(rest);
}

// The next whole telegram from the surplus and the line, which stays silent
// for at most `retries` reads (`_recvRetries` when below 0), read to its end
// until `deadline` at most (read_telegram).
py::bytes next_telegram(O self, O stat, long long retries = -1, double deadline = 0) {
    if (retries < 0) retries = py::int_(self.attr("_recvRetries"_n)).cast<long long>();
    std::string buf = py::bytes(self.attr("nextdata"_n)).cast<std::string>();
    self.attr("nextdata"_n) = py::bytes("");
    long long expected = length_of(buf);
    if (expected < 0 || expected > static_cast<long long>(buf.size()))
        read_telegram(self, buf, stat, retries, deadline);
    if (buf.empty()) {
        raise(serial_module().attr("SerialTimeoutException"_n), "timed out");
    }
    expected = length_of(buf);
    if (expected < 0 || expected > static_cast<long long>(buf.size()))
        tmg::driver_error("TMG-USB " + std::string(py::str(self.attr("address"_n))) +
                          ": not enough data received (" + std::to_string(buf.size()) + "/" +
                          std::to_string(expected < 0 ? static_cast<unsigned char>(buf[0])
                                                      : expected) +
                          ")");
    if (expected < 2) {
        // A length that cannot hold its own field: nothing after it can be
        // trusted to start a telegram, so the block is dropped with what
        // the line holds of it, and the next receive starts afresh.
        O handle = self.attr("handle"_n);
        py::int_ waiting(handle.attr("in_waiting"_n));
        if (waiting > py::int_(0)) handle.attr("read"_n)(waiting);
        tmg::driver_error("Received data too short: " + dotted_lower(buf.substr(0, expected)));
    }
    std::string tel = buf.substr(0, expected);
    self.attr("nextdata"_n) = py::bytes(buf.substr(expected));
    py::bytes telegram(tel);
    log_traffic(self, "recv", telegram);
    if (tel.size() < 4) tmg::driver_error("Received data too short: " + dotted_lower(tel));
    return telegram;
}

bool is_unasked(const py::bytes &telegram, std::uint8_t command) {
    const char *p = PyBytes_AS_STRING(telegram.ptr());
    return p[2] == STX && static_cast<unsigned char>(p[3]) == command;
}

// What the master sends unasked: an event goes to the event buffers, a
// stream sample to the stream buffer while a stream is read. True when
// `telegram` was one of these.
bool set_aside(O self, const py::bytes &telegram) {
    if (is_unasked(telegram, CMD_EVENT)) {
        self.attr("_processEventTmg"_n)(telegram);
        return true;
    }
    if (is_unasked(telegram, CMD_STREAM)) {
        if (is_true(self.attr("_pdTimer"_n))) self.attr("_pdStreamBuffer"_n).attr("put"_n)(telegram);
        return true;
    }
    return false;
}

// One receive: the first telegram that is not set aside. The line stays
// silent `_recvRetries` times its time-out at most, counted from `until`'s
// start on the steady clock, whatever is set aside meanwhile: events and
// stream samples that keep coming do not hold an answer that was lost (nor
// the master's lock) beyond it. `until` below 0 starts it now; it is kept,
// so the exchange's next receive goes on with the time left.
O receive(O self, O stat, O readStream, double &until) {
    self.attr("_lastEventCheckTime"_n) = now();
    const bool stream = is_true(readStream);
    long long retries = py::int_(self.attr("_recvRetries"_n)).cast<long long>();
    O handle = self.attr("handle"_n);
    O timeout = handle.is_none() ? O(py::none()) : O(handle.attr("timeout"_n));
    // A line without a time-out waits for ever, as it is told to.
    const double each = timeout.is_none() ? 0 : py::float_(timeout).cast<double>();
    const bool bounded = each > 0;
    bool fresh = until < 0;
    if (bounded && fresh) until = tmg::steady_seconds() + each * std::max(retries, 1LL);
    // Past the end only what the line held then is looked at: a master that
    // sends faster than its telegrams are handled would keep it full for
    // ever. -1 until the end has passed.
    long long in_hand = -1;
    for (;; fresh = false) {
        if (bounded && !fresh) {
            // The silent reads still allowed, the last one perhaps running
            // a little past the end.
            double left = until - tmg::steady_seconds();
            if (left <= 0 && in_hand < 0)
                in_hand = static_cast<long long>(py::len(self.attr("nextdata"_n))) +
                          py::int_(handle.attr("in_waiting"_n)).cast<long long>();
            if (in_hand == 0) raise(serial_module().attr("SerialTimeoutException"_n), "timed out");
            retries = left > 0 ? std::max(1LL, static_cast<long long>(std::ceil(left / each))) : 1;
        }
        py::bytes telegram = next_telegram(self, stat, retries, bounded ? until : 0);
        if (in_hand > 0) in_hand = std::max(0LL, in_hand - static_cast<long long>(py::len(telegram)));
        if (stream && is_unasked(telegram, CMD_STREAM)) return telegram;
        if (set_aside(self, telegram)) continue;
        return telegram;
    }
}

O recvTMG(O self, O stat, O readStream) {
    double until = -1;
    py::bytes telegram = receive(self, stat, readStream, until);
    if (!(is_true(readStream) && is_unasked(telegram, CMD_STREAM))) drop_trailing_status(self);
    return telegram;
}

// ---------------------------------------------------------------------------
// Answers of earlier requests

O dues_of(O self) {
    O dues = attr_or(self, "_answersDue"_n, py::none());
    return PyList_Check(dues.ptr()) ? dues : O();
}

void log_dropped(O self, const O &telegram) {
    log("debug", "TMG-USB %s: dropped a late answer %s", self.attr("address"_n), telegram);
}

void drop_late(O self, const py::bytes &telegram) {
    tmg::take_late_answer(dues_of(self), telegram);
    log_dropped(self, telegram);
}

// Whether `answer` is not the answer to the request `asked`: an answer still
// due for an earlier request, or the answer for another port. It is then
// dropped.
bool not_the_answer(O self, tmg::telegram_head asked, O answer, tmg::exchange_end &end) {
    switch (tmg::sort_reply(dues_of(self), asked, answer, end)) {
    case tmg::reply_is::the_answer: return false;
    case tmg::reply_is::late: log_dropped(self, answer); return true;
    case tmg::reply_is::another_port:
        log("debug", "TMG-USB %s: dropped an answer for another port %s", self.attr("address"_n),
            answer);
        return true;
    case tmg::reply_is::stray:
        log("debug", "TMG-USB %s: dropped an answer of another request %s", self.attr("address"_n),
            answer);
        return true;
    case tmg::reply_is::damaged:
        log("debug", "TMG-USB %s: dropped a damaged telegram %s", self.attr("address"_n), answer);
        return true;
    }
    return false;
}

void note_dues(O self, tmg::telegram_head asked, tmg::exchange_end &end) {
    if (end.sent.empty() ||
        (end.how == tmg::exchange_end::outcome::answered && !end.answer_unsure))
        return;
    O handle = self.attr("handle"_n);
    O timeout = handle.is_none() ? O(py::none()) : O(handle.attr("timeout"_n));
    if (timeout.is_none()) timeout = self.attr("_timeout"_n);
    end.patience = py::float_(timeout).cast<double>() *
                   py::int_(self.attr("_recvRetries"_n)).cast<double>();
    O dues = dues_of(self);
    if (!dues) {
        dues = py::list();
        self.attr("_answersDue"_n) = dues;
    }
    py::list list(dues);
    tmg::note_due_answers(list, asked, end);
}

// Gives the line back the time-out it had when it leaves its scope.
struct LineTimeoutBack {
    O handle, timeout;
    ~LineTimeoutBack() {
        try {
            handle.attr("timeout"_n) = timeout;
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("restoring the serial time-out");
        }
    }
};

// The next whole telegram within `seconds` (one silent read of at most that
// long, never longer than the line's own time-out); the line keeps its
// time-out.
py::bytes telegram_within(O self, double seconds) {
    O handle = self.attr("handle"_n);
    O timeout = handle.attr("timeout"_n);
    const double deadline = tmg::steady_seconds() + seconds;
    if (!timeout.is_none() && py::float_(timeout).cast<double>() <= seconds)
        return next_telegram(self, py::none(), 1, deadline);
    const LineTimeoutBack restore{handle, timeout};
    handle.attr("timeout"_n) = py::float_(seconds);
    return next_telegram(self, py::none(), 1, deadline);
}

// Before a request goes out, nothing the master sent earlier can be its
// answer: what waits on the line is taken away, events and stream samples
// set aside as the receive does. An answer still due that could pass for
// this request's answer (its confirmation or its error answer) is waited
// for, until it comes or is no longer awaited: never past that time.
void settle(O self, tmg::telegram_head asked) {
    O dues = dues_of(self);
    O handle = self.attr("handle"_n);
    // Without a line the request's own write reports it.
    if (handle.is_none()) return;
    O silent = serial_module().attr("SerialTimeoutException"_n);
    O garbled = ostrel().attr("DriverException"_n);
    // Once no answer due is waited for, only what the line held then is
    // taken away, for one time-out at most: a master that sends faster than
    // its telegrams are handled would keep it full for ever, and a length
    // octet damaged on the way would have the rest of a telegram awaited
    // from whatever comes. -1 while answers due are waited for.
    long long in_hand = -1;
    double drained_by = 0;
    for (;;) {
        double due = 0;
        if (in_hand < 0 && dues && PyList_GET_SIZE(dues.ptr()) > 0) {
            py::list list(dues);
            due = tmg::due_passing_for(list, asked);
        }
        const double now = tmg::steady_seconds();
        if (due <= now && in_hand < 0) {
            in_hand = static_cast<long long>(py::len(self.attr("nextdata"_n))) +
                      py::int_(handle.attr("in_waiting"_n)).cast<long long>();
            O timeout = handle.attr("timeout"_n);
            if (timeout.is_none()) timeout = self.attr("_timeout"_n);
            drained_by = now + py::float_(timeout).cast<double>();
        }
        if (in_hand == 0 || (in_hand > 0 && now >= drained_by)) return;
        py::bytes telegram;
        try {
            telegram = telegram_within(self, (in_hand < 0 ? due : drained_by) - now);
        } catch (py::error_already_set &e) {
            // Silence: the answers due are looked at again. Garbage is gone
            // with what it held, as for a receive.
            if (e.matches(silent)) {
                if (in_hand > 0) return;
                continue;
            }
            if (!e.matches(garbled)) throw;
            log("debug", "TMG-USB %s: dropped before a request: %s", self.attr("address"_n), e.value());
            if (in_hand > 0) return;
            continue;
        }
        if (in_hand > 0) in_hand = std::max(0LL, in_hand - static_cast<long long>(py::len(telegram)));
        if (!set_aside(self, telegram)) drop_late(self, telegram);
    }
}

// ---------------------------------------------------------------------------
// The answer check

O processTMGmsg(O, O ret, O confCode, O retPort) {
    return tmg::process_tmg_msg(ret, confCode, is_true(retPort));
}

O processTMG(O self, O data, O stat, O confCode, O wait, O raiseErr, O errStr, O iodd,
             O retPort, O noLock) {
    data = telegram_bytes(data);
    std::string req = py::bytes(data).cast<std::string>();
    if (confCode.is_none()) {
        if (req.size() < 4) tmg::driver_error("Invalid request: " + dotted_lower(req));
        confCode = py::int_(static_cast<unsigned char>(req[3]));
    } else if (py::isinstance<py::str>(confCode)) {
        std::string c = py::bytes(telegram_bytes(confCode)).cast<std::string>();
        if (c.empty()) tmg::driver_error("Invalid confirmation code");
        confCode = py::int_(static_cast<unsigned char>(c[0]));
    }
    O answer = is_true(noLock) ? O(self.attr("_sendTMGnoLock"_n)(data, stat, wait))
                               : O(self.attr("_sendTMG"_n)(data, stat, wait));
    py::tuple triple(self.attr("_processTMGmsg"_n)(answer, confCode, retPort));
    if (is_true(raiseErr) && triple[0].is_none())
        tmg::raise_error_reply(self.attr("address"_n), data, triple[1], errStr, iodd);
    return triple;
}

// ---------------------------------------------------------------------------
// Pending data, status poll and events

O hasData(O self) {
    O buffer = self.attr("getStreamBuffer"_n)();
    // Before the first stream the buffer is a plain list, and always empty.
    if (has_attr(buffer, "get_nowait"_n)) {
        try {
            O telegram = buffer.attr("get_nowait"_n)();
            return py::make_tuple(py::len(telegram), telegram);
        } catch (py::error_already_set &e) {
            if (!e.matches(import("queue"_n).attr("Empty"_n))) throw;
        }
    } else if (is_true(buffer)) {
        O telegram = buffer.attr("pop"_n)(0);
        return py::make_tuple(py::len(telegram), telegram);
    }
    O waiting = self.attr("handle"_n).attr("in_waiting"_n);
    return py::make_tuple(py::int_(py::len(self.attr("nextdata"_n))) + waiting, py::none());
}

O checkUpdateEvents(O self, O) {
    if (!O(self.attr("_eventCheckDisabled"_n)).equal(py::int_(0))) return py::none();
    O idle = now() - self.attr("_lastEventCheckTime"_n);
    if (idle < self.attr("minEventcheckTime"_n)) return py::none();
    self.attr("_sendTMG"_n)(py::bytes(STATUS_REQUEST, 5), self.attr("_getStat"_n)(-1));
    return py::none();
}

O readEvent(O self, O port, O) {
    py::tuple pair(self.attr("_readEventBuffer"_n)(port));
    return self.attr("_processDioEvent"_n)(pair[0], pair[1]);
}

O getStatusEventAvailable(O self, O port) {
    return self.attr("_getStatusEventAvailableFromBuffer"_n)(port);
}

// A data-storage read runs the steps of the line's own exchange; each chunk
// taken has the status answer of a poll that gave up dropped behind it, as
// every receive does.
const tmg::run_steps kRunSteps{
    .serves = [](const O &self) { return tmg::bound_from(self.attr("_recvTMG"_n), self, &recvTMG); },
    .settle = [](const O &self, tmg::telegram_head asked) { settle(self, asked); },
    .receive = [](const O &self, const O &stat, double &until) -> O {
        O recv = self.attr("_recvTMG"_n);
        py::bytes telegram = receive(self, stat, tmg::default_of(recv, 2), until);
        drop_trailing_status(self);
        return telegram;
    },
    .not_the_answer = [](const O &self, tmg::telegram_head asked, const O &reply,
                         tmg::exchange_end &end) { return not_the_answer(self, asked, reply, end); },
    .note_dues = [](const O &self, tmg::telegram_head asked, tmg::exchange_end &end) {
        note_dues(self, asked, end);
    }};

}  // namespace

void bind_usb_line(py::handle cls) {
    tmg::add_run_steps(&kRunSteps);
    auto A = [](const char *name) { return py::arg(name); };
    O none = py::none();
    def(cls, "_sendTMG", &sendTMG, A("bytesdata"), A("stat"), A("wait") = 0.0001);
    def(cls, "_sendTMGnoLock", &sendTMGnoLock, A("bytesdata"), A("stat"), A("wait") = 0);
    def(cls, "_sendTMGdata", &sendTMGdata, A("data"), A("wait") = 0.0001);
    def(cls, "_recvTMG", &recvTMG, A("stat"), A("readStream") = false);
    def(cls, "_processTMG", &processTMG, A("data"), A("stat"), A("confCode") = none,
        A("wait") = 0.0001, A("raiseErr") = true, A("errStr") = none, A("iodd") = none,
        A("retPort") = none, A("noLock") = false);
    def(cls, "_processTMGmsg", &processTMGmsg, A("ret"), A("confCode"), A("retPort") = none);
    def(cls, "_hasData", &hasData);
    def(cls, "_checkUpdateEvents", &checkUpdateEvents, A("address") = none);
    def(cls, "readEvent", &readEvent, A("port") = none, A("timeout") = 0);
    def(cls, "getStatusEventAvailable", &getStatusEventAvailable, A("port") = none);
}

}  // namespace brevant::tmg_usb
