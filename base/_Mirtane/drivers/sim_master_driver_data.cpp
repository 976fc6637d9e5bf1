// SimMasterDriver: the data operations of the common interface. Parameters,
// process data and digital and SIO signals go to the core, which routes them
// to the simulated device of the port. Data traffic runs the communication
// check first; what sets up a simulated device's inputs (and the streaming
// limits) works on a disconnected master too.
#include "drivers/sim_master_driver.hpp"

#include <algorithm>

namespace brevant::mirtane::sim_master {
namespace {

// The name of a core operation as a template argument.
template <size_t N>
struct OpName {
    char text[N];
    constexpr OpName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// Forwards to the core operation of the same name, arguments by position,
// the result unchanged.
template <OpName Name, bool Check, typename... Args>
O forward(O self, Args... args) {
    // Interned once per operation, as "name"_n is, so the look-up on the
    // core hits the type's attribute cache.
    static PyObject *name = nullptr;
    if (!name && !(name = PyUnicode_InternFromString(Name.text))) throw py::error_already_set();
    if constexpr (Check) check_comm(self);
    return core_of(self).attr(name)(args...);
}

// Whether stream samples wait. Before the first stream start there is no
// queue and nothing waits.
O hasData(O self) {
    O queue = stream_queue(core_of(self));
    bool waiting = !queue.is_none() && !is_true(queue.attr("empty"_n)());
    return py::make_tuple(waiting, py::none());
}

// Every entry of a simulated master is carried out on its own: nothing to
// prepare.
O prepareMultiData(O /*self*/, O /*func*/, O globalColl, py::args /*rest*/) {
    return py::make_tuple(py::list(), globalColl);
}

}  // namespace

void bind_data(O cls) {
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    using o = O;
    def(cls, "read", &forward<"read", true, o, o, o, o, o, o>, A("port"), A("index"),
        A("subIdx") = 0, A("stat") = none, A("iodd") = none, A("noLock") = false);
    def(cls, "write", &forward<"write", true, o, o, o, o, o, o>, A("port"), A("index"),
        A("subIdx"), A("data"), A("stat"), A("iodd") = none);
    def(cls, "readProcessData", &forward<"readProcessData", true, o, o, o>, A("ports"),
        A("stat"), A("noLock") = false);
    def(cls, "writeProcessData", &forward<"writeProcessData", true, o, o, o>, A("ports"),
        A("pdOut"), A("stat"));
    def(cls, "transferProcessData", &forward<"transferProcessData", true, o, o, o>, A("ports"),
        A("pdOut"), A("stat"));
    def(cls, "getWriteProcessData", &forward<"getWriteProcessData", true, o, o>, A("ports"),
        A("stat"));
    def(cls, "setReadProcessData", &forward<"setReadProcessData", false, o, o, o>, A("ports"),
        A("pdIn"), A("invalid") = false);
    def(cls, "setReadDigitalInput", &forward<"setReadDigitalInput", false, o, o>, A("ports"),
        A("value"));
    def(cls, "setReadSioInput", &forward<"setReadSioInput", false, o, o>, A("ports"),
        A("value"));
    def(cls, "setBlobRead", &forward<"setBlobRead", false, o, o, o>, A("port"), A("bid"),
        A("data"));
    def(cls, "getBlobWritten", &forward<"getBlobWritten", false, o, o>, A("port"), A("bid"));
    def(cls, "getStreamingSpec", &forward<"getStreamingSpec", false>);
    def(cls, "readDigitalInput", &forward<"readDigitalInput", true, o, o>, A("ports"),
        A("stat"));
    def(cls, "writeDigitalOutput", &forward<"writeDigitalOutput", true, o, o, o>, A("ports"),
        A("value"), A("stat"));
    def(cls, "getWriteDigitalOutput", &forward<"getWriteDigitalOutput", true, o, o>, A("ports"),
        A("stat"));
    def(cls, "readSioInput", &forward<"readSioInput", true, o, o>, A("ports"), A("stat"));
    def(cls, "writeSioOutput", &forward<"writeSioOutput", true, o, o, o>, A("ports"),
        A("value"), A("stat"));
    def(cls, "getWriteSioOutput", &forward<"getWriteSioOutput", true, o, o>, A("ports"),
        A("stat"));
    def(cls, "prepareMultiData", &prepareMultiData, A("func"), A("globalColl"));
    def(cls, "streamProcessDataStartCmd", &forward<"streamProcessDataStartCmd", true, o, o, o>,
        A("port"), A("sampleTimeMs") = 100, A("timedSampling") = none);
    def(cls, "parseStreamProcessDataCmd", &forward<"parseStreamProcessDataCmd", true, o, o>,
        A("data"), A("finish"));
    def(cls, "streamProcessDataStopCmd", &forward<"streamProcessDataStopCmd", true>);
    def(cls, "_hasData", &hasData);
}

}  // namespace brevant::mirtane::sim_master
