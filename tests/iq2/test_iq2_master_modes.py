"""IQ2 port modes, port configuration and the hooks of port activation."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv

MD = pv.IoddMasterDriver
Mode, DsCfg, Insp = MD.Mode, MD.DataStorageCfg, MD.InspectionLevel
PS = pv.Iq2CommDriver.PortStatus


@pytest.mark.parametrize("octet, mode", [
    (0x03, Mode.OPERATE), (0x05, Mode.OPERATE), (0x04, Mode.PREOPERATE), (0x00, Mode.INACTIVE),
    (0x01, Mode.SIO_OUTPUT), (0x02, Mode.SIO_INPUT), (0x06, 6), (0xDB, Mode.OPERATE)])
def test_port_mode_from_status(iq2, peer, octet, mode):
    peer.state, peer.flags = octet & 7, octet & 0xD8
    assert iq2.getPortMode(0) == mode


def writes(peer):
    return [(d[0], d[1:]) for c, d in peer.commands(0x11)]


def test_set_operate_with_defaults(iq2, peer, sleeps):
    iq2.read = lambda *a, **k: b"\x01"           # the device answers page 1 at once
    iq2.setPortConfig(0, Mode.OPERATE)
    assert peer.commands()[0] == (0x21, b"\x05")
    assert writes(peer) == [(24, b"\x11"), (25, b"\x00"), (26, b"\x00\x00"),
                            (27, b"\x00\x00\x00"), (60, b"\x01"), (61, b"\x00"), (62, b"\x00")]
    assert iq2._portModes == [Mode.OPERATE] and iq2._portsActivated == [True]
    assert iq2._inspLevels == [()]


def test_set_nothing_sends_nothing(iq2, peer, sleeps):
    iq2.setPortConfig(0, None, iolVer=None, inspLevel=None, vid=None, did=None, dsCfg=None)
    assert [c for c, d in peer.commands() if c in (0x11, 0x21)] == []


def test_set_inactive_waits_without_polling(iq2, peer, sleeps):
    iq2.setPortConfig(0, Mode.INACTIVE, dsCfg=DsCfg.UPLOAD)
    assert peer.commands(0x22) == [] and sleeps[0] == 0.5
    assert writes(peer)[-3:] == [(60, b"\x00"), (61, b"\x00"), (62, b"\x01")]
    assert iq2._portsActivated == [False]


@pytest.mark.parametrize("kwargs, message", [
    (dict(pinCQ=Mode.OPERATE, pinDIO=Mode.SIO_INPUT), "IQ2 does not support DIO mode"),
    (dict(pinCQ=Mode.SIO_INVERTED_INPUT), "IQ2 not supporting this port mode: SIO_INVERTED_INPUT"),
    (dict(pinCQ=Mode.OPERATE, inspLevel=Insp(3)), "IQ2 not supporting this inspection level: "),
])
def test_refusals_send_nothing(iq2, peer, sleeps, kwargs, message):
    with pytest.raises(Ostrel.NotSupportedError, match=message):
        iq2.setPortConfig(0, **kwargs)
    assert peer.requests == []


@pytest.mark.parametrize("kwargs", [dict(vid=0x10000), dict(did=-1), dict(iolVer=300)])
def test_values_that_do_not_fit_send_nothing(iq2, peer, sleeps, kwargs):
    with pytest.raises(Ostrel.DriverException):
        iq2.setPortConfig(0, Mode.OPERATE, **kwargs)
    assert peer.requests == []


def test_mode_never_reached_is_reported(iq2, peer, sleeps):
    iq2.getPortMode = lambda port, noLock=False: Mode.INACTIVE
    with pytest.raises(Ostrel.DriverException, match="did not reach mode OPERATE"):
        iq2.setPortConfig(0, Mode.OPERATE)
    assert sleeps == [0.05] * 100 and writes(peer) == []


@pytest.mark.parametrize("p, ds, rev, vid, did", [
    ({60: b"\x01", 61: b"\x01", 62: b"\x01"}, DsCfg.DISABLED, "1.1", 0, 0),
    ({60: b"\x00", 61: b"\x00", 62: b"\x01", 24: b"\x10"}, DsCfg.UPLOAD, "1.0", 0, 0),
    ({60: b"\x00", 61: b"\x01", 62: b"\x00", 26: b"\x01\x2c", 27: b"\x00\x00\x2a"},
     DsCfg.DOWNLOAD, "1.1", 300, 42),
    ({60: b"\x00", 61: b"\x00", 62: b"\x00", 24: b"\x12"}, DsCfg.ENABLED, "1.0", 0, 0),
])
def test_port_config(iq2, peer, p, ds, rev, vid, did):
    peer.state = 3
    peer.params.update({24: b"\x11", 25: b"\x02", 26: b"\x00\x00", 27: b"\x00\x00\x00"})
    peer.params.update(p)
    cfg = iq2.getPortConfig(0)
    assert cfg == {"modeCQ": Mode.OPERATE, "modeDIO": None, "iolRev": rev, "DS": ds,
                   "inspLevel": Insp(2), "vid": vid, "did": did, "inBytes": None,
                   "outBytes": None, "status": "ok"}
    assert [d[0] for c, d in peer.commands(0x12)] == [24, 25, 26, 27, 60, 61, 62]
    assert iq2._inspLevels == [(vid, did)]


def test_port_config_with_empty_parameter_fails(iq2, peer):
    with pytest.raises(Ostrel.DriverException, match="parameter 24 is empty"):
        iq2.getPortConfig(0)


def test_port_config_with_unknown_inspection_level_fails(iq2, peer):
    peer.params.update({24: b"\x11", 25: b"\x11", 26: b"\x00\x00", 27: b"\x00\x00\x00",
                        60: b"\x00", 61: b"\x00", 62: b"\x00"})
    with pytest.raises(Ostrel.DriverException, match="inspection level 17 unknown"):
        iq2.getPortConfig(0)


@pytest.mark.parametrize("states, result", [([3], 0), ([0, 4], 1), ([0, 0], 0)])
def test_check_and_reactivate(iq2, peer, states, result):
    seq = iter(states + [0] * 4)
    iq2._getStatusEx = lambda stat, noLock=False: next(seq)
    assert iq2._checkAndReactivateIolinkMode(0, Mode.OPERATE) == result


def test_activation_queries(iq2, peer):
    peer.state = 4
    page1 = bytes(7) + b"\x01\x2c" + bytes(7)
    iq2.read = lambda port, index, noLock=False: page1
    assert iq2._getPortStatus(0) == PS.PREOPERATE
    assert iq2._getMasterCycleTime(0) is not None
    assert iq2._isPortActive(0) == (True, 300, PS.PREOPERATE)
    peer.state = 2
    assert iq2._isPortActive(0) == (False, None, PS.NOT_CONNECTED)
    assert iq2._getMasterCycleTime(0) is None
    assert iq2._checkAndReactivateIolinkMode(0, Mode.OPERATE, checkConn=True) == 0


def test_read_port_modes_sends_nothing(iq2, peer):
    assert iq2._readPortModes() is None and peer.requests == []
