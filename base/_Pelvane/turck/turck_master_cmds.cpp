// TurckIpMasterDriver: the statistics and diagnostics objects of the ports,
// the checks built on them (preoperate, wrong device), and the command set
// TurckMasterCommands with the master's name.
#include "turck_master.hpp"

namespace brevant::pelvane::turck_ip {
namespace {

const char *const kCounters[] = {
    "Number of sent frames",           "Number of reaceived valid frames",
    "Number of timeouts",              "Number of frame errors",
    "Number of frame checksum errors", "Number of sent Wakeup-Signals",
    "Number of sent Wakeup-Sequences", "Number of successful connections",
    "Seconds since power reset",       "Number of ISDU requests",
    "Number of ISDU requests pos.",
};
// Byte offsets of the counters: a gap of 8 bytes follows the sixth.
constexpr size_t kCounterAt[] = {0, 4, 8, 12, 16, 20, 32, 36, 40, 44, 48};
constexpr size_t kDataLinkAt = 64;
constexpr size_t kDataStorageAt = 68;

py::dict table(std::initializer_list<const char *> texts) {
    py::dict d;
    int i = 0;
    for (const char *t : texts) d[py::int_(i++)] = t;
    return d;
}
py::dict data_link_states() { return table({"idle", "establish", "startup", "preop", "operate"}); }
py::dict data_storage_states() {
    return table({"idle", "upload", "download", "locked", "ready", "fault", "check"});
}

tf::Bytes need(tf::Bytes d, size_t n, const char *what) {
    if (d.size() < n)
        raise(PyExc_IndexError, py::str("{} record of {} bytes is too short").format(what, d.size()));
    return d;
}

O readStatistics(O self, O port, O stat) { return read_gom(self, gom_bytes(gom::Statistics), stat, port); }
O readDiag(O self, O port, O stat) { return read_gom(self, gom_bytes(gom::Diagnostics), stat, port); }

O readDataLink(O self, O port, O stat) {
    tf::Bytes d = need(to_octets(self.attr("_readStatistics"_n)(port, stat)), kDataLinkAt + 1, "Statistics");
    return py::int_(d[kDataLinkAt]);
}

O readPreop(O self, O port, O stat) {
    return py::bool_(O(self.attr("_readStatisticsStatusDataLink"_n)(port, stat)).equal(py::int_(3)));
}

O readDiagWrongDev(O self, O port, O stat) {
    tf::Bytes d = need(to_octets(self.attr("_readDiag"_n)(port, stat)), 2, "Diagnostics");
    return py::bool_((d[1] & 0x40) != 0);
}

// ---------------------------------------------------------------------------
// TurckMasterCommands

void Cmd_init(O self, O master) {
    global("IoddMasterDriver").attr("IpMasterCommands"_n).attr("__init__"_n)(self, master);
    self.attr("_stat"_n) = master.attr("_getStat"_n)(-1);
}

O statusValue(O vals, O val) {
    O text = vals.attr("get"_n)(val, "unknown");
    return py::str(text) + py::str(" (0x") + py::str(builtins().attr("format"_n)(val, "02X")) +
           py::str(")");
}

O per_port(O self, const char *op) {
    py::list all;
    long n = py::int_(self.attr("_master"_n).attr("numPorts"_n)).cast<long>();
    for (long p = 0; p < n; ++p) all.append(self.attr(op)(p));
    return all;
}

O getStatistics(O self, O port) {
    if (port.is_none()) return per_port(self, "getStatistics");
    tf::Bytes d = need(to_octets(self.attr("_master"_n).attr("_readStatistics"_n)(port)),
                       kDataStorageAt + 1, "Statistics");
    py::dict stats;
    for (size_t i = 0; i < std::size(kCounters); ++i)
        stats[kCounters[i]] = tf::le_uint(tf::View(d).subspan(kCounterAt[i], 4));
    stats["Status DataLink"] = statusValue(data_link_states(), py::int_(d[kDataLinkAt]));
    stats["Status DataStorage"] = statusValue(data_storage_states(), py::int_(d[kDataStorageAt]));
    return stats;
}

O getDiagnostics(O self, O port) {
    if (port.is_none()) return per_port(self, "getDiagnostics");
    tf::Bytes d = need(to_octets(self.attr("_master"_n).attr("_readDiag"_n)(port)), 2, "Diagnostics");
    py::dict diag;
    diag["No device"] = (d[1] & 0x20) != 0;
    diag["Invalid PD in"] = (d[1] & 0x01) != 0;
    diag["Error DS"] = (d[0] & 0x08) != 0;
    diag["Wrong cycle time"] = (d[0] & 0x40) != 0;
    diag["Wrong device"] = (d[1] & 0x40) != 0;
    return diag;
}

O configNames(O self, O name) {
    O master = self.attr("_master"_n);
    if (!is_true(name)) {
        py::dict result;
        result["Name"] = read_gom(master, gom_bytes(gom::Name), py::none(), py::int_(0), true);
        return result;
    }
    if (py::isinstance<py::dict>(name))
        name = global("case_insensitive_dict").attr("CaseInsensitiveDict"_n)(name)["name"];
    O data = py::str(name).attr("encode"_n)("utf-8") + py::bytes("\0", 1);
    write_gom(master, gom_bytes(gom::Name), data);
    return py::none();
}

}  // namespace

void define_turck_master_cmds(py::module_ &m) {
    O cls = m.attr("TurckIpMasterDriver"_n);
    O none = py::none();
    auto A = [](const char *n) { return py::arg(n); };
    def(cls, "_readStatistics", &readStatistics, A("port"), A("stat") = none);
    def(cls, "_readDiag", &readDiag, A("port"), A("stat") = none);
    def(cls, "_readStatisticsStatusDataLink", &readDataLink, A("port"), A("stat") = none);
    def(cls, "_readStatisticsStatusPreop", &readPreop, A("port"), A("stat") = none);
    def(cls, "_readDiagWrongDev", &readDiagWrongDev, A("port"), A("stat") = none);

    O cmds = cls.attr("TurckMasterCommands"_n);
    def(cmds, "__init__", &Cmd_init, A("master"));
    def(cmds, "configNames", &configNames, A("name") = none);
    def(cmds, "getStatistics", &getStatistics, A("port") = none);
    def(cmds, "getDiagnostics", &getDiagnostics, A("port") = none);
    def_static(cmds, "_statusValue", &statusValue, A("vals"), A("val"));
}

}  // namespace brevant::pelvane::turck_ip
