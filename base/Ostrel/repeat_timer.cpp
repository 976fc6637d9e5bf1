// RepeatTimer: a named thread that calls one function at a fixed period, from
// the start of one call to the start of the next, until it is cancelled.
#include "ostrel.hpp"

namespace brevant::ostrel_mod {
namespace {

// The wait after a call that overran its period.
constexpr double kOverrunWait = 0.0001;

void RepeatTimer_init(py::object self, py::object name, py::object interval,
                      py::object function, py::object logger, py::args args,
                      py::kwargs kwargs) {
    self.attr("_logger") = logger;
    ostrel().attr("threading").attr("Timer").attr("__init__")(self, interval, function, args,
                                                              kwargs);
    if (is_true(name)) self.attr("name") = name;
    // Periodic work must never keep the process alive: a host that exits
    // without disconnecting its masters would otherwise hang at exit.
    self.attr("daemon") = true;
    self.attr("cancelled") = false;
}

// A timer whose owner sets `_fixedSchedule` keeps its rate instead: call k
// is due at start + k x interval, so neither the wake-up delay nor the time a
// call takes adds up over the calls; calls whose time has already passed when
// the previous one returns are skipped, not made up in a burst.
void run_on_schedule(py::object self, py::object clock, py::object finished, double interval) {
    const double start = clock().cast<double>();
    long long k = 1;
    for (;;) {
        const double wait = start + static_cast<double>(k) * interval - clock().cast<double>();
        finished.attr("wait")(wait > 0 ? wait : 0.0);
        if (is_true(finished.attr("is_set")()) || is_true(self.attr("cancelled"))) return;
        self.attr("function")(*self.attr("args"), **self.attr("kwargs"));
        const double now = clock().cast<double>();
        const long long next = k + 1;
        if (start + static_cast<double>(next) * interval > now) {
            k = next;
            continue;
        }
        k = static_cast<long long>((now - start) / interval) + 1;
        py::object logger = self.attr("_logger");
        if (is_true(logger))
            log_to(logger, "debugPeriodic", "WARNING: %s skipped %d periods of %ss",
                   self.attr("name"), py::int_(k - next), self.attr("interval"));
    }
}

void RepeatTimer_run(py::object self) {
    py::object clock = ostrel().attr("time").attr("monotonic");
    py::object finished = self.attr("finished");
    if (is_true(py::getattr(self, "_fixedSchedule", py::bool_(false)))) {
        const double interval = py::float_(self.attr("interval")).cast<double>();
        if (interval > 0) return run_on_schedule(self, clock, finished, interval);
    }
    py::object wait = self.attr("interval");
    for (;;) {
        finished.attr("wait")(wait);
        if (is_true(finished.attr("is_set")()) || is_true(self.attr("cancelled"))) return;
        py::object t0 = clock();
        // An error of the function ends this thread; threading reports it with
        // the thread's name.
        self.attr("function")(*self.attr("args"), **self.attr("kwargs"));
        py::object dt = clock() - t0;
        wait = py::object(self.attr("interval")) - dt;
        int negative = PyObject_RichCompareBool(wait.ptr(), py::int_(0).ptr(), Py_LT);
        if (negative < 0) throw py::error_already_set();
        if (negative) {
            wait = py::float_(kOverrunWait);
            py::object logger = self.attr("_logger");
            if (is_true(logger))
                log_to(logger, "debugPeriodic",
                       "WARNING: %s callback took longer than timer period: per %ss, dt %.4fs",
                       self.attr("name"), self.attr("interval"), dt);
        }
    }
}

void RepeatTimer_cancel(py::object self) {
    self.attr("cancelled") = true;
    self.attr("finished").attr("set")();
}

}  // namespace

// At interpreter exit, before finalisation begins, every repeat timer still
// running is cancelled and given a short time to leave its loop. A daemon
// thread that is still inside the timer's C++ frames when finalisation starts
// is torn down by the interpreter while it holds references, which would
// crash the process instead of letting it exit.
constexpr double kExitJoinSeconds = 2.0;

static void stop_timers_at_exit() {
    py::object timerClass = ostrel().attr("RepeatTimer");
    py::object clock = ostrel().attr("time").attr("monotonic");
    py::list timers;
    for (auto t : ostrel().attr("threading").attr("enumerate")())
        if (py::isinstance(t, timerClass) && is_true(t.attr("is_alive")())) {
            t.attr("cancel")();
            timers.append(t);
        }
    double deadline = clock().cast<double>() + kExitJoinSeconds;
    for (auto t : timers) {
        double left = deadline - clock().cast<double>();
        if (left <= 0) break;
        t.attr("join")(left);
    }
}

void define_repeat_timer(py::module_ &m) {
    import("atexit").attr("register")(py::cpp_function(&stop_timers_at_exit,
                                                        py::name("_stopRepeatTimers")));
    py::options options;
    options.disable_function_signatures();
    auto cls = define_class(m, "RepeatTimer", m.attr("threading").attr("Timer"),
                            "Repeat timer class.");
    def(cls, "__init__", &RepeatTimer_init, py::arg("name"), py::arg("interval"),
        py::arg("function"), py::arg("logger") = py::none());
    def(cls, "run", &RepeatTimer_run, "Run method calling callback repeatedly");
    def(cls, "cancel", &RepeatTimer_cancel);
}

}  // namespace brevant::ostrel_mod
