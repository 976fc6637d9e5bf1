"""The REST master's parameter access, device identification, process data
and digital I/O, and the REST device driver, against the fake REST master."""
import json

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from brevant.base import _Pelvane as pv

Mode = pb.IoddMasterDriver.Mode




def error(code, iolink=None):
    obj = {"code": code, "text": "refused"}
    if iolink:
        obj["iolinkError"] = {"code": iolink, "text": "Index not available"}
    return json.dumps(obj)


# ---------------------------------------------------------------------------
# Parameters and identification

def test_read(master, fake):
    fake.ports[0]["params"][(16, 0)] = [65, 66]
    fake.ports[2]["params"][(24, 3)] = []
    assert master.read(0, 16) == b"AB"
    assert master.read(2, 24, 3, noLock=True) == b""
    assert fake.sent() == [
        ("GET", "/iolink/v1/devices/master1port1/parameters/16/value?format=byteArray", None),
        ("GET", "/iolink/v1/devices/master1port3/parameters/24/subindices/3/value"
                "?format=byteArray", None)]
    with pytest.raises(Ostrel.IOLinkException) as e:
        master.read(0, 99)
    assert e.value.code == 0x8011


def test_read_statistics_record(master, fake):
    own = master._getStat(0)
    other = pb.DevStatistics() if hasattr(pb, "DevStatistics") else None
    before = repr(own)
    master.read(0, 0)
    assert repr(own) != before
    if other is not None:
        before = repr(own)
        master.read(0, 0, stat=other)
        assert repr(own) == before


@pytest.mark.parametrize("reply, result", [
    (None, 0),
    ((400, error(77)), 77),
    ((403, error(150)), 150),
    ((200, "not json"), -1),
])
def test_write(master, fake, reply, result):
    path = "/iolink/v1/devices/master1port2/parameters/24/value"
    if reply:
        fake.replace(path, *reply)
    assert master.write(1, 24, 0, b"\x01\x02", None) == result
    assert fake.sent() == [("POST", path, {"value": [1, 2]})]


def test_write_refused_by_device_raises(master, fake):
    fake.replace("/iolink/v1/devices/master1port1/parameters/24/value", 500, error(301, 0x8023))
    with pytest.raises(Ostrel.IOLinkException):
        master.write(0, 24, 0, [1], None)


def test_device_info(master, fake, logger):
    fake.ports[1]["identification"] = {"vendorId": 1, "productName": "B"}
    assert master.getDeviceInfo(0) == {"vendorId": 26, "deviceId": 5}
    assert master.getDeviceInfo((0,)) == {"vendorId": 26, "deviceId": 5}
    assert master.getDeviceInfo([0]) == [{"vendorId": 26, "deviceId": 5}]
    assert master.getDeviceInfo(identIndexes=(16, 17)) == master.getDeviceInfo()
    fake.replace("/iolink/v1/devices/master1port3/identification", 404, error(103))
    infos = master.getDeviceInfo()
    assert len(infos) == 4 and infos[2] == {} and infos[1]["productName"] == "B"
    fake.ports[1:] = []
    master.numPorts = 1
    assert master.getDeviceInfo() == {"vendorId": 26, "deviceId": 5}


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_device_info_lets_a_stop_through(master, fake, monkeypatch, stop):
    reads = []

    def interrupted(adr, stat, *args, **kwargs):
        reads.append(adr)
        raise stop()

    monkeypatch.setattr(master, "_getTlg", interrupted)
    with pytest.raises(stop):
        master.getDeviceInfo()
    assert len(reads) == 1
    monkeypatch.delattr(master, "_getTlg")
    assert master.getDeviceInfo(0) == {"vendorId": 26, "deviceId": 5}


class Host:
    def __init__(self, wrong, lost):
        self.wrong, self.lost, self.asked = wrong, lost, []

    def _checkInspectionLevelWrongDev(self):
        self.asked.append("wrong")
        return self.wrong

    def _checkLostDev(self):
        self.asked.append("lost")
        return self.lost


@pytest.mark.parametrize("wrong, lost, result, asked", [
    (None, False, None, ["wrong"]),
    (False, True, False, ["wrong"]),
    (True, False, True, ["wrong", "lost"]),
    (True, True, False, ["wrong", "lost"]),
])
def test_is_wrong_device(master, wrong, lost, result, asked):
    host = Host(wrong, lost)
    assert master.isWrongDevice(host) is result and host.asked == asked


# ---------------------------------------------------------------------------
# Process data

GET0 = "/iolink/v1/devices/master1port1/processdata/getdata/value?format=byteArray"


def test_read_pd_and_cached_valid_flag(master, fake):
    assert master.readProcessData(0, None) == bytearray(b"\x01\x02")
    assert master.getStatusPdInvalid(0) is False
    assert len(fake.requests) == 1
    fake.ports[0]["getdata"]["iolink"]["valid"] = False
    assert master.getStatusPdInvalid(0) is True
    assert fake.sent() == [("GET", GET0, None)] * 2


def test_read_sio_port(master, fake):
    fake.ports[0]["getdata"] = {"cqValue": True}
    assert master.readProcessData(0, None) == bytearray(b"\x01")
    assert master.getStatusPdInvalid(0) is True
    assert len(fake.requests) == 2
    fake.ports[0]["getdata"] = {"iqValue": False}
    # the level that the valid-flag read brought along, then a fresh answer
    # without a pin-4 level
    assert master.readProcessData(0, None) == bytearray(b"\x01")
    assert master.readProcessData(0, None) == bytearray(b"\x00")
    assert master.readDigitalInput(0, None) == 0


def test_read_digital_input_shapes(master, fake):
    fake.ports[1]["getdata"] = {"iqValue": True}
    assert master.readDigitalInput([0, 1], None) == [0, 1]
    assert master.readDigitalInput(1, None) == 1
    assert master.readDigitalInput([1], None) == [1]


def test_read_sio_input(master, fake):
    with pytest.raises(Ostrel.NotAvailableException) as e:
        master.readSioInput(0, None)
    assert str(e.value) == master.address + " port 0 SIO input not active"
    fake.ports[1]["getdata"] = {"cqValue": 1}
    master.readDigitalInput(1, None)
    fake.clear()
    # asked afresh, as a level, even right after another read of the port
    assert master.readSioInput(1, None) == 1
    assert len(fake.requests) == 1
    assert master.readProcessData(1, None) == bytearray(b"\x01")


def test_write_pd_iolink_and_sio(master, fake):
    assert master.writeProcessData(0, b"\x01\x02", None) == 0
    master._writeProcessData(0, b"\x01", None, False, None)
    master._portModes[1] = Mode.SIO_OUTPUT
    master.writeProcessData(1, b"\x01\x02", None)
    master.writeProcessData(1, b"\x00\x00", None)
    master.writeSioOutput(0, 1, None)
    assert [b for _, _, b in fake.sent()] == [
        {"iolink": {"valid": True, "value": [1, 2]}},
        {"iolink": {"valid": False, "value": [1]}},
        {"cqValue": True}, {"cqValue": False}, {"cqValue": True}]
    assert fake.sent()[0][1] == "/iolink/v1/devices/master1port1/processdata/value"


def test_write_digital_output_list_and_failure(master, fake):
    fake.replace("/iolink/v1/devices/master1port2/processdata/value", 400, error(55))
    assert master.writeDigitalOutput(None, [True, False], None) == [0, 55, 0, 0]
    assert [b for _, _, b in fake.sent()] == [{"iqValue": True}] + [{"iqValue": False}] * 3


def test_write_clears_output_cache_even_on_failure(master, fake):
    fake.ports[0]["setdata"] = {"iolink": {"valid": True, "value": [9]}, "iqValue": 1}
    master.getWriteDigitalOutput(0, None)
    assert master._cqIqOutStates[0][0] == bytearray(b"\x09")
    fake.replace("/iolink/v1/devices/master1port1/processdata/value", 400, error(55))
    assert master.writeProcessData(0, b"\x01", None) == 55
    assert master._cqIqOutStates[0][0] is None and master._cqIqOutStates[2][0] is None


def test_transfer_returns_read(master, fake):
    fake.replace("/iolink/v1/devices/master1port1/processdata/value", 400, error(55))
    assert master.transferProcessData(0, b"\x05", None) == bytearray(b"\x01\x02")


def test_pd_invalid_on_connection_error(master, fake, drv):
    drv._hasConnErr[master.address] = True
    fake.clear()
    assert master.getStatusPdInvalid(0) is None and fake.requests == []


def test_cache_does_not_outlive_connection(master, fake):
    master.readProcessData(0, None)
    master.disconnect()
    master.connect(activatePorts=False)
    fake.ports[0]["getdata"]["iolink"]["valid"] = False
    assert master.getStatusPdInvalid(0) is True


# ---------------------------------------------------------------------------
# The device driver

def test_device_driver_needs_connected_master(drv, fake):
    md = drv.getMaster(fake.address)
    with pytest.raises(Ostrel.MasterNotConnectedException, match="^Master not connected$"):
        pv.RestIp(md, 0, None)


def test_device_driver_life(master, fake, manager):
    fake.ports[0]["params"][(16, 0)] = [65]
    dev = pv.RestIp(master, 0, None)
    with pytest.raises(Ostrel.NotConnectedException):
        dev.read(16)
    assert fake.paths() == []
    assert dev.connect() is True and dev.connected()
    assert dev.read(16) == b"A"
    assert dev.write(17, 0, b"\x01") == 0 and fake.ports[0]["params"][(17, 0)] == [1]
    with pytest.raises(Ostrel.DriverException, match="has already active port"):
        dev.connect()
    assert dev.connected()
    assert dev.setWriteProcessDataValid(False) == 0
    obj = json.loads(repr(dev))["IoddDriver"]
    assert list(obj) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected",
                         "deviceInfo"]
    assert obj["mode"] == "OPERATE" and obj["deviceInfo"] == {"vendorId": 26, "deviceId": 5}
    dev.disconnect()
    assert not dev.connected()
    with pytest.raises(Ostrel.NotConnectedException):
        dev.write(17, 0, b"\x01")
    again = pv.RestIp(master, 0, None)
    assert again.connect()
    again.disconnect()


@pytest.mark.parametrize("current, asked, result", [(10.0, 2.32, 10.0), (2.0, 2.32, 2.32),
                                                    (2.0, 2.0, 2.0)])
def test_update_timeout(master, drv, current, asked, result):
    dev = pv.RestIp(master, 0, None)
    drv._httpTimeout = current
    dev._updateTimeout(asked)
    assert drv._httpTimeout == pytest.approx(result)


def test_update_timeout_keeps_the_chosen_interfaces(master, drv):
    drv.refreshOptions({"interfaces": "127.0.0.1", "netmask": "/8"})
    chosen = list(drv._addresses)
    drv._httpTimeout = 1.0
    pv.RestIp(master, 0, None)._updateTimeout(5.0)
    assert drv._httpTimeout == pytest.approx(5.0)
    assert drv._addresses == chosen


# ---------------------------------------------------------------------------
# Replies in the forms of the published JSON integration

PARAM = "/iolink/v1/devices/master1port1/parameters/16/value?format=byteArray"
GETDATA = "/iolink/v1/devices/master1port1/processdata/getdata/value?format=byteArray"


@pytest.mark.parametrize("reply, value", [
    ([1, 2], b"\x01\x02"), ({"value": [3]}, b"\x03"), ([], b""),
    ({"values": [1]}, None), ({}, None), ("12", None), (7, None),
])
def test_parameter_value_forms(master, fake, reply, value):
    fake.replace(PARAM, 200, json.dumps(reply))
    if value is not None:
        assert master.read(0, 16) == value
        return
    with pytest.raises(Ostrel.RequestException, match="unexpected reply"):
        master.read(0, 16)


@pytest.mark.parametrize("reply, error, text", [
    ({"code": 103, "message": "Gone"}, Ostrel.RequestException, r": Gone \(103\)$"),
    ({"code": 103, "text": "T", "message": "M"}, Ostrel.RequestException, r": T \(103\)$"),
    ({"code": 150, "message": "No"}, Ostrel.PermissionDeniedException, "No for"),
    ({"code": 303, "message": "x", "iolinkError": {"code": 0x8011, "message": "Idx"}},
     Ostrel.IOLinkException, "Idx"),
    # An array where the IO-Link error number stands, or an error text that is
    # no text, is no answer a master gives.
    ({"code": True, "iolinkError": {"code": []}}, Ostrel.RequestException,
     "unexpected reply to /iolink/v1/devices/master1port1/parameters/16/value"),
    ({"code": 303, "iolinkError": {"code": [128]}}, Ostrel.RequestException, "unexpected reply"),
    ({"code": 303, "iolinkError": {"code": True, "text": 1}}, Ostrel.RequestException,
     "unexpected reply"),
])
def test_error_text_in_message(master, fake, reply, error, text):
    fake.replace(PARAM, 500, json.dumps(reply))
    with pytest.raises(error, match=text):
        master.read(0, 16)


@pytest.mark.parametrize("reply, data, level", [
    ({"ioLink": {"valid": True, "value": [9, 8]}, "iqValue": True}, bytearray(b"\x09\x08"), 1),
    ({"iolink": {"valid": True, "value": [7]}}, bytearray(b"\x07"), 0),
    ({"cqValue": True}, bytearray(b"\x01"), 0),
    ({"iqValue": 1}, bytearray(b"\x00"), 1),
])
def test_process_data_forms(master, fake, reply, data, level):
    fake.replace(GETDATA, 200, json.dumps(reply))
    assert master._readProcessData(0, None) == (data, level, master._readProcessData(0, None)[2])


@pytest.mark.parametrize("reply", [{}, {"IOLINK": {"value": [1]}}, [1, 2]])
def test_process_data_without_an_accepted_form(master, fake, reply):
    fake.replace(GETDATA, 200, json.dumps(reply))
    with pytest.raises(Ostrel.RequestException, match="unexpected reply"):
        master.readProcessData(0, None)
