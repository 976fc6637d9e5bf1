"""The IQ2 master driver over the fake IQ2 master: exchange and locking, master
parameters and information, the text form and the master's command set."""
import json
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from iq2_rig import FakeIq2Transport
from peers.iq2_master import frame

MD = pv.Iq2MasterDriver


def test_exchange_takes_the_lock_unless_the_caller_holds_it(iq2):
    iq2._iolCmd(0x22)
    with iq2._threadLock:
        iq2._iolCmd(0x22, noLock=True)
    assert iq2.held == [True, True]
    assert not iq2._threadLock.locked()


def test_lock_released_when_the_transport_fails(iq2, peer):
    def boom(data):
        raise Ostrel.DriverException("Invalid message size")
    peer.exchange = boom
    with pytest.raises(Ostrel.DriverException, match="Invalid message size"):
        iq2._readParam(5, None)
    assert not iq2._threadLock.locked()


def test_master_parameters(iq2, peer):
    assert iq2._readParam(5, None) == b"A1234"
    assert iq2.sent[-1] == bytes.fromhex("03431205")
    iq2._writeParam(38, b"\x00", None)
    assert peer.requests[-1] == (0x40, 0x11, bytes.fromhex("2600"))
    iq2._serviceModeCmd(3, b"\x01")
    assert peer.requests[-1] == (0xC0, 0x7F, b"\x03\x01")
    with pytest.raises(Ostrel.DriverException):
        iq2._readParam(256, None)
    assert len(peer.requests) == 3


def test_one_port_after_connecting(registry, stats, peer):  # noqa: F811
    drv = FakeIq2Transport(peer)
    drv._getNumPorts({"numPorts": 8})
    assert drv.numPorts == 1
    assert (drv._portsActivated, drv._portModes, drv._dioModes, drv._inspLevels) == (
        [False], [None], [None], [None])


def test_master_info(iq2, peer):
    info = iq2.getMasterInfo()
    assert info == {"Address": "127.0.0.7", "Vendor ID": None, "Device ID": None,
                    "Vendor Name": "unknown", "Product Name": None, "Product Code": None,
                    "Firmware Version": None, "Serial Number": "A1234",
                    "Stack Version": "3.10"}
    assert list(info) == list(iq2._masterInfo)


@pytest.mark.parametrize("params", [{5: b"\xff\xfe"}, {16: b"\x01"}])
def test_master_info_failures_keep_the_earlier_info(iq2, peer, params):
    before = iq2.getMasterInfo()
    peer.params.update(params)
    with pytest.raises(Ostrel.DriverException):
        iq2.getMasterInfo()
    assert iq2._masterInfo is before


def test_text_form(iq2, peer):
    text = repr(iq2)
    d = json.loads(text)["IoddMasterDriver"]
    assert list(d) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert d["masterInfo"]["Serial Number"] == "A1234" and d["portInfo"] == ["None"]
    assert text.startswith('{\n    "IoddMasterDriver"')


def test_text_form_of_busy_master_does_not_wait(iq2, peer):
    with iq2._threadLock:
        d = json.loads(repr(iq2))["IoddMasterDriver"]
    assert d["masterInfo"] == "undefined" and peer.requests == []


def test_text_form_of_invalid_master(iq2):
    iq2.baseDrv.active = False
    assert json.loads(repr(iq2)) == {"IoddMasterDriver": "invalid"}


def test_isdu_error_table_and_multi_data():
    errs = MD.isduErrorsDef
    assert errs[0x7F01]["name"] == "On-request data read access in process"
    assert list(MD.multiDataCapabilities()) == []


@pytest.mark.parametrize("call, sent", [
    (lambda c: c.powerControl(True), (0x13, b"\x01")),
    (lambda c: c.powerControl(0), (0x13, b"\x00")),
    (lambda c: c.setIsduCacheMode(2), (0x11, bytes.fromhex("5A0200"))),
    (lambda c: c.interferenceActivateInvalidMSeq(3), (0x11, bytes.fromhex("160300"))),
    (lambda c: c.interferenceActivateInvalidMSeq(1, 2), (0x11, bytes.fromhex("160102"))),
    (lambda c: c.factoryReset(), (0x11, bytes.fromhex("2700"))),
    (lambda c: c.reboot(), (0x11, bytes.fromhex("2600"))),
])
def test_command_set(iq2, peer, call, sent):
    cmds = MD.Iq2MasterCommands(iq2)
    assert call(cmds) == b""
    assert peer.commands() == [sent]
    assert cmds._stat is iq2._getStat(-1)
    assert set(cmds.getNames()) >= {"discoveryBlink", "powerControl", "setIsduCacheMode",
                                    "interferenceActivateInvalidMSeq", "factoryReset",
                                    "reboot"}


def test_command_argument_out_of_range_sends_nothing(iq2, peer):
    with pytest.raises(Ostrel.DriverException):
        MD.Iq2MasterCommands(iq2).setIsduCacheMode(256)
    assert peer.requests == []


def test_master_error_report_passes_through_commands(iq2, peer):
    peer.override.append(frame(0x00, b"\x15\x02"))
    with pytest.raises(Ostrel.DriverException, match="0x1502"):
        MD.Iq2MasterCommands(iq2).reboot()


def test_concurrent_exchanges_do_not_interleave(iq2, peer):
    inside = []
    orig = peer.exchange

    def slow(data):
        inside.append(1)
        assert len(inside) == 1
        r = orig(data)
        inside.pop()
        return r
    peer.exchange = slow
    threads = [threading.Thread(target=lambda: [iq2._iolCmd(0x22) for _ in range(50)])
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(peer.requests) == 200
