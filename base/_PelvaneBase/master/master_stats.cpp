// Statistics of a master driver, its cached master information and the
// shutdown of its stream and event threads.
#include "master/master_core.hpp"

#include <optional>

namespace brevant::master_core {
namespace {

using O = py::object;

O global_stat() { return global("IoddBaseDriver").attr("globalStat"); }

O getStat(O self, O port) { return global_stat().attr("getDevStatistics")(self, port); }

// Two connections that finish together must fill `stat` once.
O connectStat(O self, O dt) {
    LockHold hold(self.attr("_threadLock"));
    if (self.attr("stat").is_none())
        self.attr("stat") = global_stat().attr("getMasterStatistics")(self);
    self.attr("stat").attr("masterConnectDuration").attr("add")(dt);
    return py::none();
}

O getCachedMasterInfo(O self) {
    O info = self.attr("_masterInfo");
    if (is_true(info)) return info;
    return self.attr("getMasterInfo")();
}

// Streaming stops first; event checking stops even when stopping the stream
// failed, and that failure is reported afterwards.
O stopAllThreads(O self) {
    std::optional<py::error_already_set> streamError;
    try {
        if (is_true(self.attr("isStreamingActive")())) self.attr("streamProcessDataStop")();
    } catch (py::error_already_set &e) {
        streamError = std::move(e);
    }
    if (is_true(self.attr("eventCheckPeriod"))) py::setattr(self, "eventCheckPeriod", py::int_(0));
    if (streamError) throw std::move(*streamError);
    return py::none();
}

}  // namespace

void define_master_stats(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver");
    def(cls, "_getStat", &getStat, py::arg("port"), py::doc("Get device statistics"));
    def(cls, "_connectStat", &connectStat, py::arg("dt"));
    def(cls, "getCachedMasterInfo", &getCachedMasterInfo);
    def(cls, "stopAllThreads", &stopAllThreads, py::doc("Stop all master threads"));
}

}  // namespace brevant::master_core
