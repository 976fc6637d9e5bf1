// Statistics of a master driver, its cached master information and the
// shutdown of its stream and event threads.
#include "master/master_core.hpp"

#include <optional>

namespace brevant::master_core {
namespace {

using O = py::object;

O global_stat() { return global("IoddBaseDriver"_n).attr("globalStat"_n); }

O getStat(O self, O port) { return global_stat().attr("getDevStatistics"_n)(self, port); }

// Two connections that finish together must fill `stat` once.
O connectStat(O self, O dt) {
    ThreadLock hold(self);
    if (self.attr("stat"_n).is_none())
        self.attr("stat"_n) = global_stat().attr("getMasterStatistics"_n)(self);
    self.attr("stat"_n).attr("masterConnectDuration"_n).attr("add"_n)(dt);
    return py::none();
}

O getCachedMasterInfo(O self) {
    O info = self.attr("_masterInfo"_n);
    if (is_true(info)) return info;
    return self.attr("getMasterInfo"_n)();
}

// Streaming stops first; event checking stops even when stopping the stream
// failed, and that failure is reported afterwards.
O stopAllThreads(O self) {
    std::optional<py::error_already_set> streamError;
    try {
        if (is_true(self.attr("isStreamingActive"_n)())) self.attr("streamProcessDataStop"_n)();
    } catch (py::error_already_set &e) {
        streamError = std::move(e);
    }
    if (is_true(self.attr("eventCheckPeriod"_n))) py::setattr(self, "eventCheckPeriod", py::int_(0));
    if (streamError) throw std::move(*streamError);
    return py::none();
}

}  // namespace

void define_master_stats(py::module_ &m) {
    py::object cls = m.attr("IoddMasterDriver"_n);
    def(cls, "_getStat", &getStat, py::arg("port"), py::doc("Get device statistics"));
    def(cls, "_connectStat", &connectStat, py::arg("dt"));
    def(cls, "getCachedMasterInfo", &getCachedMasterInfo);
    def(cls, "stopAllThreads", &stopAllThreads, py::doc("Stop all master threads"));
}

}  // namespace brevant::master_core
