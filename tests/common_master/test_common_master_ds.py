"""Backup modes: data-storage configuration, inspection level and IO-Link
revision to and from one number."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb

MD = pb.IoddMasterDriver
Ds, Insp, Iol = MD.DataStorageCfg, MD.InspectionLevel, MD.IolVersion

# (backup mode, inspection level, data storage, revision)
TABLE = [
    (0, Insp.NO_CHECK, Ds.DISABLED, Iol.IOL_10),
    (0, Insp.NO_CHECK, Ds.DISABLED, Iol.IOL_11),
    (1, Insp.COMPATIBLE, Ds.DISABLED, Iol.IOL_10),
    (2, Insp.COMPATIBLE, Ds.DISABLED, Iol.IOL_11),
    (3, Insp.COMPATIBLE, Ds.UPLOAD_DOWNLOAD, Iol.IOL_11),
    (4, Insp.COMPATIBLE, Ds.DOWNLOAD, Iol.IOL_11),
]


@pytest.mark.parametrize("mode,insp,ds,iol", TABLE)
def test_settings_to_backup_mode_and_back(family, mode, insp, ds, iol):
    assert family._cfgToBackupMode(insp, ds, iol) == (mode, insp == Insp.COMPATIBLE)
    # Plain numbers count as their members.
    assert family._cfgToBackupMode(int(insp), int(ds), int(iol)) == (mode, insp == 1)
    # Mode 0 does not carry the revision: the caller gives it.
    assert family._parseDsMode(mode, 1, False, iol if mode == 0 else None) == (insp, iol, ds)
    assert "readPage1" not in family.names()


@pytest.mark.parametrize("insp,ds,iol", [
    (Insp.COMPATIBLE, Ds.UPLOAD_DOWNLOAD, Iol.IOL_10),
    (Insp.NO_CHECK, Ds.DOWNLOAD, Iol.IOL_11),
    (Insp.IDENTICAL, Ds.DISABLED, Iol.IOL_11),
    (Insp.COMPATIBLE, Ds.ENABLED, Iol.IOL_11),
    (Insp.COMPATIBLE, Ds.UPLOAD, Iol.IOL_11),
    (Insp.FAMILY_COMPATIBLE, Ds.DISABLED, Iol.IOL_10),
])
def test_combinations_without_a_backup_mode(family, insp, ds, iol):
    with pytest.raises(Ostrel.NotSupportedError) as err:
        family._cfgToBackupMode(insp, ds, iol)
    assert str(err.value) == (
        "FAKE does not support the given combination of DS config, inspection level and "
        "IO-Link revision: %s, %s, %s" % (ds.name, insp.name, iol.name))


@pytest.mark.parametrize("dsmode,iolIn,result", [
    (2, None, (Insp.COMPATIBLE, Iol.IOL_11, Ds.DISABLED)),
    (7, None, (Insp.COMPATIBLE, Iol.IOL_11, Ds.DISABLED)),
    (-1, Iol.IOL_10, (Insp.COMPATIBLE, Iol.IOL_10, Ds.DISABLED)),
    (1, Iol.IOL_11, (Insp.COMPATIBLE, Iol.IOL_11, Ds.DISABLED)),
    (3, Iol.IOL_10, (Insp.COMPATIBLE, Iol.IOL_10, Ds.UPLOAD_DOWNLOAD)),
    (4.0, None, (Insp.COMPATIBLE, Iol.IOL_11, Ds.DOWNLOAD)),
])
def test_parse_backup_mode_without_device(family, dsmode, iolIn, result):
    assert family._parseDsMode(dsmode, 0, True, iolIn) == result
    assert family.calls == []


@pytest.mark.parametrize("statusOk,page,iol,read", [
    (False, {"IO-Link Version ID": "1.0"}, Iol.IOL_11, False),
    (True, {"IO-Link Version ID": "1.0"}, Iol.IOL_10, True),
    (True, {"IO-Link Version ID": "1.1"}, Iol.IOL_11, True),
    (True, None, Iol.IOL_11, True),           # the master returned no page
])
def test_backup_mode_0_asks_the_device_for_its_revision(family, statusOk, page, iol, read):
    family.pages[2] = page
    assert family._parseDsMode(0, 2, statusOk, noLock=True) == (Insp.NO_CHECK, iol, Ds.DISABLED)
    assert family.calls == ([("readPage1", 2, False, True)] if read else [])


def test_backup_mode_0_passes_a_failed_device_read_on(family):
    def fail(port, iodd=None, noneIfException=False, noLock=False):
        raise Ostrel.DriverException("Device not found: timeout")

    family.readPage1 = fail
    with pytest.raises(Ostrel.DriverException, match="Device not found"):
        family._parseDsMode(0, 2, True)
