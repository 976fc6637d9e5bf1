"""Port configuration of the simulated master core: what a port stores and
reports, IO-Link state, the identity check on entering IO-Link and the
process-data lengths taken over from the device."""
import pytest

from brevant.base import Ostrel
from host.sim_device import sensor_device
from host.sim_master_core import MD, Rig

Mode, Dio, DS, Iol, Insp = (MD.Mode, MD.DioMode, MD.DataStorageCfg, MD.IolVersion,
                            MD.InspectionLevel)

# Identity of the sensor device.
VID, DID = 0x0123, 0x045678


def config(core, port):
    return {name: getattr(core, name)[port]
            for name in ("_cfgPortMode", "_cfgDioMode", "_cfgDsMode", "_cfgIolRev",
                         "_cfgInspLevel", "_cfgVid", "_cfgDid", "_cfgPdInBytes",
                         "_cfgPdOutBytes", "_iolMode")}


def test_fresh_port_configuration():
    core = Rig().core
    assert list(core.getPortConfig(1).items()) == [
        ("modeCQ", Mode.INACTIVE), ("modeDIO", Dio.INPUT), ("iolRev", "1.1"), ("DS", DS.DISABLED),
        ("inspLevel", Insp.NO_CHECK), ("vid", 0), ("did", 0), ("inBytes", 32), ("outBytes", 32),
        ("status", "ok")]
    assert core.getPortConfig(4) == {} and core.getPortConfig("9") == {}
    # Reading the configuration refreshes the caches the interface reads.
    assert core._portModes[1] is Mode.INACTIVE and core._dioModes[1] is Dio.INPUT
    assert core.getCachedInspectionLevel(1) == ()


@pytest.mark.parametrize("rev, text", [(Iol.IOL_10, "1.0"), (Iol.IOL_11, "1.1"), (5, "0.5"),
                                       (0x123, "1.2.3")])
def test_revision_text(rev, text):
    core = Rig().core
    core._cfgIolRev[0] = rev
    assert core.getPortConfig(0)["iolRev"] == text


def test_port_alone_sets_the_defaults_but_keeps_the_modes():
    core = Rig().core
    core.setPortConfig(2, Mode.SIO_OUTPUT, Dio.OUTPUT, 2, 4, DS.UPLOAD_DOWNLOAD, Iol.IOL_10,
                       Insp.COMPATIBLE, 5, 7)
    assert core.setPortConfig("2") == (None, 2, Insp.NO_CHECK, 0, 0)
    assert config(core, 2) == {
        "_cfgPortMode": Mode.SIO_OUTPUT, "_cfgDioMode": Dio.OUTPUT, "_cfgDsMode": DS.DISABLED,
        "_cfgIolRev": Iol.IOL_11, "_cfgInspLevel": Insp.NO_CHECK, "_cfgVid": 0, "_cfgDid": 0,
        "_cfgPdInBytes": 32, "_cfgPdOutBytes": 32, "_iolMode": 0}
    assert core._inspLevels[2] == ()


def test_none_keeps_stored_values():
    core = Rig().core
    core.setPortConfig(1, Mode.PREOPERATE, Dio.DISABLED, 3, 5, DS.ENABLED, Iol.IOL_10,
                       Insp.IDENTICAL, 9, 11)
    before = config(core, 1)
    assert core.setPortConfig(1, None, None, None, None, None, None, None, None, None) == \
        (None, 1, Insp.IDENTICAL, 9, 11)
    assert config(core, 1) == before
    assert core._inspLevels[1] == (9, 11) and core._portModes[1] is Mode.PREOPERATE
    assert core._dioModes[1] is Dio.DISABLED


@pytest.mark.parametrize("insp, vid, did", [(Insp.COMPATIBLE, 0, 7), (Insp.IDENTICAL, 5, 0),
                                            (Insp.COMPATIBLE, None, 7)])
def test_inspection_level_needs_both_ids(insp, vid, did):
    core = Rig().core
    before = config(core, 0)
    with pytest.raises(ValueError, match='^No vendor and device ID specified along with '
                                         '"compatible" inspection level$'):
        core.setPortConfig(0, Mode.OPERATE, dsCfg=DS.UPLOAD, inspLevel=insp, vid=vid, did=did)
    assert config(core, 0) == before


def test_refused_configurations_store_nothing():
    core = Rig().core
    before = [config(core, p) for p in range(4)]
    with pytest.raises(IndexError):
        core.setPortConfig(4, Mode.OPERATE)
    with pytest.raises(IndexError):
        core.getPortMode(4)
    with pytest.raises(ValueError):
        core.setPortConfig("one", Mode.OPERATE)
    core._valid = False
    with pytest.raises(Ostrel.DriverException, match="^Simulation master instance is invalid$"):
        core.setPortConfig(0, Mode.OPERATE)
    assert [config(core, p) for p in range(4)] == before


def test_negative_port_counts_from_the_end():
    core = Rig().core
    assert core.setPortConfig(-1, Mode.OPERATE)[1] == 3
    assert core.getPortMode(-1) is Mode.OPERATE and core._cfgPortMode[3] is Mode.OPERATE


def test_port_without_device():
    core = Rig().core
    assert core.hasIolink(1) == -1
    assert core.setPortConfig(1, Mode.OPERATE, None, 3, 4, inspLevel=Insp.COMPATIBLE, vid=5,
                              did=6) == (None, 1, Insp.COMPATIBLE, 5, 6)
    assert core.hasIolink(1) == -1 and core._iolMode[1] == 2
    assert (core._cfgPdInBytes[1], core._cfgPdOutBytes[1]) == (3, 4)
    assert core.getPortMode(1) is Mode.OPERATE and core._portModes[1] is Mode.OPERATE


@pytest.mark.parametrize("mode, iol", [(Mode.INACTIVE, 0), (Mode.SIO_INPUT, 0),
                                       (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1),
                                       (Mode.OPERATE, 2), (Mode.OPERATE_FALLBACK, 2),
                                       (Mode.FALLBACK, 0)])
def test_io_link_state_of_a_port_with_device(mode, iol):
    rig = Rig()
    rig.plug(sensor_device(), 0)
    rig.core.setPortConfig(0, mode)
    assert rig.core.hasIolink(0) == iol and rig.core._iolMode[0] == iol
    # hasIolink asks the mode, not the stored state.
    rig.core._cfgPortMode[0] = Mode.OPERATE
    assert rig.core.hasIolink(0) == 2


@pytest.mark.parametrize("eventMode, vid, did, code", [
    ("TMG", VID + 1, DID, 67), ("STD", VID + 1, DID, 0x1802), ("IFM", VID + 1, DID, 0x1802),
    ("TMG", VID, DID + 1, 68), ("std", VID, DID + 1, 0x1803), ("IFM", VID, DID + 1, 0x1803),
    ("TMG", VID + 1, DID + 1, 67), ("TMG", VID, DID, None), ("STD", VID, DID, None),
])
def test_identity_check_on_entering_io_link(eventMode, vid, did, code):
    rig = Rig(masterEventMode=eventMode)
    rig.plug(sensor_device(), 1)
    ret = rig.core.setPortConfig(1, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=vid, did=did)
    assert ret == (code, 1, Insp.COMPATIBLE, vid, did)
    # The configuration stays in force whatever the check found.
    assert rig.core._cfgPortMode[1] is Mode.OPERATE and rig.core._iolMode[1] == 2
    assert (rig.core._cfgPdInBytes[1], rig.core._cfgPdOutBytes[1]) == (2, 1)
    assert (rig.core._cfgVid[1], rig.core._cfgDid[1]) == (vid, did)


def test_identity_check_runs_only_on_the_transition():
    rig = Rig()
    rig.plug(sensor_device(), 1)
    rig.core.setPortConfig(1, Mode.PREOPERATE)
    assert rig.core.setPortConfig(1, Mode.OPERATE, inspLevel=Insp.IDENTICAL, vid=1, did=2)[0] \
        is None
    # Without an inspection level there is nothing to check.
    rig.core.setPortConfig(1, Mode.INACTIVE)
    assert rig.core.setPortConfig(1, Mode.OPERATE)[0] is None


@pytest.mark.parametrize("mode, lengths", [(Mode.OPERATE, (2, 1)), (Mode.PREOPERATE, (2, 1)),
                                           (Mode.OPERATE_FALLBACK, (6, 7)),
                                           (Mode.SIO_INPUT, (6, 7))])
def test_activated_modes_take_the_device_lengths(mode, lengths):
    rig = Rig()
    rig.plug(sensor_device(), 3)
    rig.core.setPortConfig(3, mode, None, 6, 7)
    assert (rig.core._cfgPdInBytes[3], rig.core._cfgPdOutBytes[3]) == lengths
    config = rig.core.getPortConfig(3)
    assert (config["inBytes"], config["outBytes"]) == lengths
