// The answers a TMG master still owes (core/tmg_answers_due.hpp), kept with
// the driver object that waits for them as a list of (command, port, until)
// tuples, oldest first; `until` is on the steady clock of steady_seconds().
#pragma once

#include "tmg/tmg_master.hpp"
#include "tmg/core/tmg_answers_due.hpp"

namespace brevant::tmg {

using brevant::steady_seconds;

inline telegram_head head_of(const py::bytes &telegram) {
    const auto *p = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(telegram.ptr()));
    return head_of(view(p, static_cast<std::size_t>(PyBytes_GET_SIZE(telegram.ptr()))));
}

inline due_answers dues_from(const py::list &list) {
    due_answers out;
    for (auto item : list) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        out.push_back({{t[0].cast<int>(), t[1].cast<int>()}, t[2].cast<double>()});
    }
    return out;
}

inline void dues_into(py::list &list, const due_answers &dues) {
    py::list fresh;
    for (const auto &d : dues) fresh.append(py::make_tuple(d.asked.command, d.asked.port, d.until));
    if (PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, fresh.ptr()) < 0) throw py::error_already_set();
}

// Takes the oldest answer due in `list` that `answer` may be; false when none.
inline bool take_due_answer(py::list &list, const py::bytes &answer) {
    due_answers dues = dues_from(list);
    bool taken = take_due(dues, head_of(answer), steady_seconds());
    dues_into(list, dues);
    return taken;
}

// Until when an answer due in `list` may still come that could pass for an
// answer `next` expects; 0 when none (answers no longer awaited are
// forgotten on the way).
inline double due_passing_for(py::list &list, telegram_head next) {
    due_answers dues = dues_from(list);
    double now = steady_seconds();
    expire_due(dues, now);
    dues_into(list, dues);
    return due_passing_for(dues, next, now);
}

inline void note_due_answers(py::list &list, telegram_head asked, const exchange_end &end) {
    due_answers dues = dues_from(list);
    expire_due(dues, end.ended);
    note_due(dues, asked, end);
    dues_into(list, dues);
}

// ---------------------------------------------------------------------------
// The steps every TMG exchange (Ethernet, USB) takes around its copies

// Whether `answer` is an answer still due in `dues` (a list, or null when
// none are noted); it is then taken off the list.
inline bool take_late_answer(const py::object &dues, const py::object &answer) {
    if (!dues || PyList_GET_SIZE(dues.ptr()) == 0 || !PyBytes_Check(answer.ptr())) return false;
    py::list list = py::reinterpret_borrow<py::list>(dues);
    return take_due_answer(list, py::reinterpret_borrow<py::bytes>(answer));
}

// What a reply that came after the request `asked` went out is to its
// exchange.
enum class reply_is {
    the_answer,    // it may answer the request: it is taken
    late,          // an answer still due for an earlier request, taken off `dues`
    another_port,  // the reply for another port
    stray,         // an answer some other request gets: no answer of this one
    damaged,       // a telegram whose envelope is broken: whose it is cannot be told
};

// Sorts `reply` for the exchange of `asked`, with the answers still due in
// `dues` (a list, or null). Before the send the exchange waited for every
// answer due that could pass for one of its own, so what may answer the
// request is its answer. Only the master's own error answer, which any
// request may get, can then still be an answer due as well: `end` notes it,
// and every copy of the request stays awaited. What cannot answer the request
// but answers some other (a second copy of an earlier answer, a stream stop's
// confirmation, a data-storage chunk after its transfer gave up) is dropped:
// only a telegram that answers no request at all ends the exchange, as an
// unexpected response, and the request's own answer stays awaited. A telegram
// with a broken envelope (a datagram cut or garbled on the way) is dropped
// too: nothing tells whose it was.
inline reply_is sort_reply(const py::object &dues, telegram_head asked, const py::object &reply,
                           exchange_end &end) {
    if (!PyBytes_Check(reply.ptr())) return reply_is::the_answer;
    telegram_head h = head_of(py::reinterpret_borrow<py::bytes>(reply));
    // Had it been the request's own answer, the request would rather wait
    // for a copy sent again than fail on damage it cannot place.
    if (!h.intact) return reply_is::damaged;
    const bool listed = dues && PyList_GET_SIZE(dues.ptr()) > 0;
    if (may_answer(asked, h)) {
        if (listed && is_master_error(h) &&
            is_due(dues_from(py::reinterpret_borrow<py::list>(dues)), h, steady_seconds()))
            end.answer_unsure = true;
        return reply_is::the_answer;
    }
    if (take_late_answer(dues, reply)) return reply_is::late;
    if (for_another_port(asked, h)) return reply_is::another_port;
    if (answers_a_request(h)) return reply_is::stray;
    // It ends the exchange as an unexpected response; the request's own
    // answer may still be on its way.
    end.answer_unsure = true;
    return reply_is::the_answer;
}

// Sends one copy of a request, counted before it goes: an interrupt may come
// once it is out. A copy whose send failed is not counted.
template <typename Send>
void send_counted(exchange_end &end, Send &&send) {
    end.sent.push_back(steady_seconds());
    try {
        send();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) end.sent.pop_back();
        throw;
    }
}

// Notes, by `note`, the answers due after an exchange that `e` ends: given
// up on a failure, interrupted by anything that is no Exception. What failed
// is what the caller learns, not a failure of the note.
template <typename Note>
void note_failed_exchange(exchange_end &end, const py::error_already_set &e, Note &&note) {
    end.how = e.matches(PyExc_Exception) ? exchange_end::outcome::given_up
                                         : exchange_end::outcome::interrupted;
    end.ended = steady_seconds();
    try {
        note(end);
    } catch (py::error_already_set &again) {
        if (!again.matches(PyExc_Exception)) throw;
    }
}

}  // namespace brevant::tmg

namespace brevant::tmg {

// A transport's steps around a request answered by a run of telegrams (the
// data-storage read, whose chunks the shared transfer collects): the same
// clean-up before the send and the same sorting of what comes as its own
// exchange runs, so that the run never takes an earlier request's answer and
// the chunks of a run cut short are not taken for a later run's.
struct run_steps {
    // Whether `self` receives through this transport's own `_recvTMG`.
    bool (*serves)(const py::object &self);
    // Before the request goes out (the transport's exchange does the same).
    void (*settle)(const py::object &self, telegram_head asked);
    // The next telegram of the master, events and streams set aside; the
    // wait is one receive's budget from `until` (below 0: starts it now).
    py::object (*receive)(const py::object &self, const py::object &stat, double &until);
    // Whether `reply` is no answer to `asked` (then it is dropped).
    bool (*not_the_answer)(const py::object &self, telegram_head asked, const py::object &reply,
                           exchange_end &end);
    // Notes what the master still owes once the run ended as `end` says.
    void (*note_dues)(const py::object &self, telegram_head asked, exchange_end &end);
};

// Each transport adds its steps when its class is bound (tmg_master_ds.cpp
// keeps them); the steps of the transport `self` receives through, or null.
void add_run_steps(const run_steps *steps);
const run_steps *run_steps_of(const py::object &self);

}  // namespace brevant::tmg
