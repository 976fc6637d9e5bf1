// SimMasterDriver: data storage. The master keeps one copy of a device's
// parameter set per port; an upload copies the device's set into it, a
// download writes it back into the device when the two differ, a clear drops
// it. Each outcome is reported as the master event that real masters of the
// selected event mode raise.
#include "drivers/sim_master_driver.hpp"

namespace brevant::mirtane::sim_master {
namespace {

O ds_cmd(const char *member) { return master_enum("DataStorageCmd", member); }

O dataStorageCommand(O self, O port, O cmd, O iodd) {
    O core = core_of(self);
    O p = py::int_(port);
    O device = core.attr("_simDevices"_n).attr("get"_n)(p);
    O dsCfg = core.attr("_getDsConfig"_n)(p);
    bool clear = ds_cmd("CLEAR").equal(cmd);
    // A port that should hold a copy and holds none takes one first, whatever
    // was asked; a clear is still a clear.
    if (!clear && is_true(core.attr("_isDsInvalid"_n)(dsCfg, p))) cmd = ds_cmd("UPLOAD");

    O mode = event_mode(self);
    bool tmg = mode.equal(py::str("TMG"));
    O code = py::none();
    O records = core.attr("_dataStorage"_n);

    if (clear) {
        records[p] = py::none();
        if (tmg) code = py::int_(40);
    } else if (!device.is_none() && ds_cmd("UPLOAD").equal(cmd)) {
        if (is_true(core.attr("_isDsEnabled"_n)(p))) {
            O snap = device.attr("dataStorage"_n).attr("readDevice"_n)();
            records[p] = py::make_tuple(snap.attr("vendorId"_n), snap.attr("deviceId"_n),
                                        snap.attr("checksum"_n), snap.attr("indexList"_n),
                                        snap.attr("_data"_n), snap.attr("_ds0"_n));
            if (tmg)
                code = py::int_(51);
            else if (mode.equal(py::str("STD")))
                code = py::int_(0xFF27);
        }
    } else if (!device.is_none() && ds_cmd("DOWNLOAD").equal(cmd)) {
        if (is_true(core.attr("_isDsEnabled"_n)(p))) {
            O dataStorage = device.attr("dataStorage"_n);
            O checksum = dataStorage.attr("checksum"_n);
            O record = records[p];
            if (record.is_none()) return py::none();
            py::tuple r(record);
            if (r.size() != 6) raise_driver("Invalid data storage record of the master");
            O vid = r[0], did = r[1], chksum = r[2], indexList = r[3], data = r[4], ds0 = r[5];
            // The copy of another device type would corrupt this device's
            // parameters: it is refused before anything is written.
            O simDev = device.attr("_dev"_n);
            if (vid.not_equal(simDev.attr("vendorId"_n)) || did.not_equal(simDev.attr("deviceId"_n)))
                raise_driver_text(
                    percent("Data storage of port %s belongs to another device "
                            "(vendor id %s, device id %s); nothing written",
                            py::make_tuple(p, vid, did)));
            if (chksum.equal(checksum)) {
                if (tmg) code = py::int_(40);
            } else {
                O image = device.attr("master"_n).attr("dataStorage"_n).attr("_genDs"_n)(
                    data, iodd, indexList, chksum, vid, did, p, py::none(), ds0);
                dataStorage.attr("writeDevice"_n)(image);
                if (tmg) code = py::int_(50);
            }
        }
    }

    if (!device.is_none() && !code.is_none())
        self.attr("triggerEvent"_n)(p, code, event_enum("EventType", "NOTIFICATION"),
                                  event_enum("EventMode", "SINGLE_SHOT"));
    return py::none();
}

O getDataStorage(O self, O port, O iodd) {
    check_comm(self);
    return core_of(self).attr("getDataStorage"_n)(port, iodd);
}

O setDataStorage(O self, O port, O vid, O did, O chksum, O indexList, O dsdata, O ds0, O iodd) {
    check_comm(self);
    return core_of(self).attr("setDataStorage"_n)(port, vid, did, chksum, indexList, dsdata, ds0,
                                                iodd);
}

}  // namespace

void bind_ds(O cls) {
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "dataStorageCommand", &dataStorageCommand, A("port"), A("cmd"), A("iodd") = none);
    def(cls, "getDataStorage", &getDataStorage, A("port"), A("iodd") = none);
    def(cls, "setDataStorage", &setDataStorage, A("port"), A("vid"), A("did"), A("chksum"),
        A("indexList"), A("dsdata"), A("ds0"), A("iodd") = none);
}

}  // namespace brevant::mirtane::sim_master
