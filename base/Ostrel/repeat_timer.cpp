// RepeatTimer: a named thread that calls one function at a fixed period, from
// the start of one call to the start of the next, until it is cancelled.
#include "ostrel.hpp"

#include "event_set.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace brevant::ostrel_mod {
namespace {

// The wait after a call that overran its period.
constexpr double kOverrunWait = 0.0001;

void RepeatTimer_init(py::object self, py::object name, py::object interval,
                      py::object function, py::object logger, py::args args,
                      py::kwargs kwargs) {
    self.attr("_logger"_n) = logger;
    ostrel().attr("threading"_n).attr("Timer"_n).attr("__init__"_n)(self, interval, function, args,
                                                              kwargs);
    if (is_true(name)) self.attr("name"_n) = name;
    // Periodic work must never keep the process alive: a host that exits
    // without disconnecting its masters would otherwise hang at exit.
    self.attr("daemon"_n) = true;
    self.attr("cancelled"_n) = false;
}

// Calls the timer's function with its arguments. The usual timer has none,
// and a call then makes no argument tuple or dictionary of its own.
void call_function(py::object self) {
    py::object function = self.attr("function"_n);
    py::object args = self.attr("args"_n), kwargs = self.attr("kwargs"_n);
    if (PyTuple_CheckExact(args.ptr()) && PyDict_CheckExact(kwargs.ptr())) {
        PyObject *r = PyDict_GET_SIZE(kwargs.ptr()) ? PyObject_Call(function.ptr(), args.ptr(), kwargs.ptr())
                      : PyTuple_GET_SIZE(args.ptr()) ? PyObject_Call(function.ptr(), args.ptr(), nullptr)
                                                     : PyObject_CallNoArgs(function.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        return;
    }
    function(*args, **kwargs);
}

// Short waits of a fixed schedule (a stream's sample time) are slept without
// the GIL, instead of through the event's condition, which runs interpreted
// code and takes and hands back locks on every call. A cancel during such a
// wait is seen when it ends: the next call is not made.
constexpr double kShortWait = 0.02;

// A timer whose owner sets `_fixedSchedule` keeps its rate instead: call k
// is due at start + k x interval, so neither the wake-up delay nor the time a
// call takes adds up over the calls; calls whose time has already passed when
// the previous one returns are skipped, not made up in a burst.
void run_on_schedule(py::object self, py::object clock, py::object finished, double interval) {
    // The event the timer made is only ever set to end the timer, and a look
    // at it after a short sleep is soon enough; an event put in its place
    // by someone else is waited on as it asks.
    const bool own_event =
        Py_IS_TYPE(finished.ptr(),
                   reinterpret_cast<PyTypeObject *>(ostrel().attr("threading"_n).attr("Event"_n).ptr()));
    double start = clock().cast<double>();
    if (interval <= kShortWait) {
        // Fast timers (one stream each) would otherwise tick at whatever
        // phases their starts happened to give them, and ticks that fall
        // together wait for the interpreter in turn. Their ticks go instead
        // to phases spread over the interval, timer after timer by the golden
        // ratio (any number of timers stays evenly spread); the first tick
        // comes within two intervals from now.
        static unsigned long long spread = 0;  // counted under the GIL
        const double phase = std::fmod(static_cast<double>(spread++) * 0.6180339887498949, 1.0);
        start = std::ceil(start / interval) * interval + (phase - 1.0) * interval;
    }
    long long k = 1;
    for (;;) {
        const double wait = start + static_cast<double>(k) * interval - clock().cast<double>();
        if (own_event && wait <= kShortWait) {
            if (wait > 0) {
                py::gil_scoped_release unlocked;
                std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            }
            // What is_set() answers, without running it on every tick.
            if (is_true(finished.attr("_flag"_n))) return;
        } else {
            finished.attr("wait"_n)(wait > 0 ? wait : 0.0);
            if (is_true(finished.attr("is_set"_n)())) return;
        }
        if (is_true(self.attr("cancelled"_n))) return;
        call_function(self);
        const double now = clock().cast<double>();
        const long long next = k + 1;
        if (start + static_cast<double>(next) * interval > now) {
            k = next;
            continue;
        }
        k = static_cast<long long>((now - start) / interval) + 1;
        py::object logger = self.attr("_logger"_n);
        if (is_true(logger))
            log_to(logger, "debugPeriodic", "WARNING: %s skipped %d periods of %ss",
                   self.attr("name"_n), py::int_(k - next), self.attr("interval"_n));
    }
}

void RepeatTimer_run(py::object self) {
    py::object clock = ostrel().attr("time"_n).attr("monotonic"_n);
    py::object finished = self.attr("finished"_n);
    if (is_true(attr_or(self, "_fixedSchedule"_n, py::bool_(false)))) {
        const double interval = py::float_(self.attr("interval"_n)).cast<double>();
        if (interval > 0) return run_on_schedule(self, clock, finished, interval);
    }
    py::object wait = self.attr("interval"_n);
    for (;;) {
        finished.attr("wait"_n)(wait);
        if (is_true(finished.attr("is_set"_n)()) || is_true(self.attr("cancelled"_n))) return;
        py::object t0 = clock();
        // An error of the function ends this thread; threading reports it with
        // the thread's name.
        call_function(self);
        py::object dt = clock() - t0;
        wait = py::object(self.attr("interval"_n)) - dt;
        int negative = PyObject_RichCompareBool(wait.ptr(), py::int_(0).ptr(), Py_LT);
        if (negative < 0) throw py::error_already_set();
        if (negative) {
            wait = py::float_(kOverrunWait);
            py::object logger = self.attr("_logger"_n);
            if (is_true(logger))
                log_to(logger, "debugPeriodic",
                       "WARNING: %s callback took longer than timer period: per %ss, dt %.4fs",
                       self.attr("name"_n), self.attr("interval"_n), dt);
        }
    }
}

// The thread's own stopped mark is read rather than is_alive(): an interrupt
// inside is_alive() can mark a running thread stopped for good.
bool thread_ended(py::handle timer) {
    if (py::object(timer.attr("ident"_n)).is_none()) return false;
    py::object stopped = attr_or(timer, "_is_stopped"_n, py::none());
    if (!stopped.is_none()) return is_true(stopped);
    return !is_true(timer.attr("is_alive"_n)());
}

// `cancelled` first, then `finished`, set so that a Ctrl-C cannot leave the
// event's lock held and so that a lock another interrupted caller left held
// delays a cancel by a bounded time only (event_set.hpp). A timer whose
// thread has ended needs no wake-up. In a child made by fork that is every
// timer of the parent: its thread may have held the lock of the event at the
// fork, and setting it would wait for ever.
void cancel_within(py::handle timer, double bound) {
    timer.attr("cancelled"_n) = true;
    if (thread_ended(timer)) return;
    set_event(timer.attr("finished"_n), bound);
}

void RepeatTimer_cancel(py::object self) { cancel_within(self, kEventLockBound); }

}  // namespace

// At interpreter exit, before finalisation begins, every repeat timer still
// running is cancelled and given a short time to leave its loop. A daemon
// thread that is still inside the timer's C++ frames when finalisation starts
// is torn down by the interpreter while it holds references, which would
// crash the process instead of letting it exit. The whole of it, the cancels
// included, keeps to one deadline: a timer whose event's lock an interrupt
// left held (it can only wait on that lock, never run again) is given up, and
// the process exits.
constexpr double kExitJoinSeconds = 2.0;

static void stop_timers_at_exit() {
    py::object timerClass = ostrel().attr("RepeatTimer"_n);
    auto clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    double deadline = clock() + kExitJoinSeconds;
    py::list timers;
    for (auto t : ostrel().attr("threading"_n).attr("enumerate"_n)())
        if (py::isinstance(t, timerClass) && is_true(t.attr("is_alive"_n)())) {
            // A short wait for each event's lock even past the deadline: a
            // timer left running would be torn down at finalisation.
            cancel_within(t, std::max(deadline - clock(), 0.05));
            timers.append(t);
        }
    for (auto t : timers) {
        double left = deadline - clock();
        if (left <= 0) break;
        t.attr("join"_n)(left);
    }
}

void define_repeat_timer(py::module_ &m) {
    import("atexit"_n).attr("register"_n)(py::cpp_function(&stop_timers_at_exit,
                                                        py::name("_stopRepeatTimers")));
    py::options options;
    options.disable_function_signatures();
    auto cls = define_class(m, "RepeatTimer", m.attr("threading"_n).attr("Timer"_n),
                            "Repeat timer class.");
    def(cls, "__init__", &RepeatTimer_init, py::arg("name"), py::arg("interval"),
        py::arg("function"), py::arg("logger") = py::none());
    def(cls, "run", &RepeatTimer_run, "Run method calling callback repeatedly");
    def(cls, "cancel", &RepeatTimer_cancel);
}

}  // namespace brevant::ostrel_mod
