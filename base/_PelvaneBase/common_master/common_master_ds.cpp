// Backup modes: some masters take a port's data-storage configuration,
// inspection level and IO-Link revision as one small number, numbered like the
// validation-and-backup setting of an IO-Link port configuration:
//   0 no check, no data storage     1 compatible, IO-Link 1.0
//   2 compatible, IO-Link 1.1       3 as 2 with upload and download
//   4 as 2 with download only
#include "common_master/common_master.hpp"

namespace brevant::common_master {
namespace {

O cfgToBackupMode(O self, O inspLevel, O dsCfg, O iolVer) {
    O master = master_core::master_driver_class();
    O Insp = master.attr("InspectionLevel"_n), Ds = master.attr("DataStorageCfg"_n);
    O Iol = master.attr("IolVersion"_n);
    bool isCompat = inspLevel.equal(Insp.attr("COMPATIBLE"_n));
    bool dsOff = dsCfg.equal(Ds.attr("DISABLED"_n));
    bool iol10 = iolVer.equal(Iol.attr("IOL_10"_n)), iol11 = iolVer.equal(Iol.attr("IOL_11"_n));

    int mode = -1;
    if (dsOff && inspLevel.equal(Insp.attr("NO_CHECK"_n)))
        mode = 0;
    else if (iol10 && isCompat && dsOff)
        mode = 1;
    else if (iol11 && isCompat && dsOff)
        mode = 2;
    else if (iol11 && isCompat && dsCfg.equal(Ds.attr("UPLOAD_DOWNLOAD"_n)))
        mode = 3;
    else if (iol11 && isCompat && dsCfg.equal(Ds.attr("DOWNLOAD"_n)))
        mode = 4;
    if (mode < 0)
        raise_ostrel("NotSupportedError",
                     py::str(self.attr("driverName"_n)()) +
                         py::str(" does not support the given combination of DS config, "
                                 "inspection level and IO-Link revision: ") +
                         py::str(dsCfg) + py::str(", ") + py::str(inspLevel) + py::str(", ") +
                         py::str(iolVer));
    return py::make_tuple(mode, isCompat);
}

O parseDsMode(O self, O dsmode, O port, O statusOk, O iolVerIn, O noLock) {
    O master = master_core::master_driver_class();
    O Insp = master.attr("InspectionLevel"_n), Ds = master.attr("DataStorageCfg"_n);
    O Iol = master.attr("IolVersion"_n);
    O dsCfg = Ds.attr("DISABLED"_n), iolVer = Iol.attr("IOL_11"_n);
    O inspLevel = Insp.attr("COMPATIBLE"_n);

    if (dsmode.equal(py::int_(0))) {
        inspLevel = Insp.attr("NO_CHECK"_n);
        // Mode 0 does not carry the revision: the caller's, else the device's own.
        if (!iolVerIn.is_none()) {
            iolVer = iolVerIn;
        } else if (is_true(statusOk)) {
            O page1 = self.attr("readPage1"_n)(port, "noLock"_a = noLock)[py::int_(0)];
            // A master that returned no page leaves the revision at its default.
            if (!page1.is_none() &&
                O(page1[py::str("IO-Link Version ID")]).equal(py::str("1.0")))
                iolVer = Iol.attr("IOL_10"_n);
        }
        return py::make_tuple(inspLevel, iolVer, dsCfg);
    }
    if (dsmode.equal(py::int_(1)))
        iolVer = Iol.attr("IOL_10"_n);
    else if (dsmode.equal(py::int_(3)))
        dsCfg = Ds.attr("UPLOAD_DOWNLOAD"_n);
    else if (dsmode.equal(py::int_(4)))
        dsCfg = Ds.attr("DOWNLOAD"_n);
    if (!iolVerIn.is_none()) iolVer = iolVerIn;
    return py::make_tuple(inspLevel, iolVer, dsCfg);
}

}  // namespace

void bind_backup_modes(py::handle cls) {
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "_cfgToBackupMode", &cfgToBackupMode, A("inspLevel"), A("dsCfg"), A("iolVer"));
    def(cls, "_parseDsMode", &parseDsMode, A("dsmode"), A("port"), A("statusOk"),
        A("iolVerIn") = py::none(), A("noLock") = false);
}

}  // namespace brevant::common_master
