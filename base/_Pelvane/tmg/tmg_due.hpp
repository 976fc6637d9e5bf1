// The answers a TMG master still owes (core/tmg_answers_due.hpp), kept with
// the driver object that waits for them as a list of (command, port, until)
// tuples, oldest first; `until` is on the steady clock of steady_seconds().
#pragma once

#include "tmg/tmg_master.hpp"
#include "tmg/core/tmg_answers_due.hpp"

namespace brevant::tmg {

using pelvane::steady_seconds;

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

// Until when an answer due in `list` may still come that could pass for the
// confirmation of `next`; 0 when none (answers no longer awaited are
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

}  // namespace brevant::tmg
