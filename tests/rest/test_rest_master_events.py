"""The REST master's events (read through the base driver's gateway event
reading) and its process-data streaming hooks."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from brevant.base import _Pelvane as pv

Mode = pb.IoddMasterDriver.Mode
EVT = (0x1800, None, None, None, 1, "PT1S", "event")


@pytest.fixture
def master(drv, fake):
    md = drv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
    yield md
    if md.connected():
        md.disconnect(force=True)


@pytest.fixture
def calls(drv, monkeypatch):
    """The base driver's gateway event reading, recorded; no event unless a
    port is listed in `found`."""
    rec = []
    found = {}

    def read(address, sendRcvFnc, port=None, stat=None, timeout=0, store=False, evtTmr=False,
             parsePorts=None):
        rec.append(dict(address=address, port=port, stat=stat, timeout=timeout, store=store))
        if port in found:
            if store:
                drv._gatewayStatusEvents(address)[port] = [found[port]]
            return port, found[port], False
        return None, None, False

    monkeypatch.setattr(drv, "readGatewayEvent", read)
    return rec, found


@pytest.mark.parametrize("kwargs, timeout", [({}, 7.0), (dict(timeout=2.0), 7.0),
                                             (dict(timeout=10), 10)])
def test_read_event_timeout(master, calls, kwargs, timeout):
    rec, _ = calls
    master.disableEventChecking()
    assert master.readEvent(**kwargs) == (None, None, False)
    assert rec[-1]["timeout"] == timeout


def test_read_event_uses_master_statistics(master, calls):
    rec, _ = calls
    master.readEvent(port=1, stat=object())
    assert rec[-1]["stat"] is master._getStat(-1) and rec[-1]["port"] == 1
    assert rec[-1]["address"] == master.address


def test_status_direct(master, calls, drv):
    rec, found = calls
    master._portModes[1] = Mode.INACTIVE
    master._portModes[3] = Mode.SIO_INPUT
    drv._gatewayStatusEvents(master.address)[2] = [EVT]
    assert master._getStatusEventAvailableDirect() == [False, False, True, False]
    assert [r["port"] for r in rec] == [0] and rec[0]["store"] is True
    assert master._getStatusEventAvailableDirect(2) is True
    assert master._getStatusEventAvailableDirect([2]) == [True]
    found[0] = EVT
    assert master._getStatusEventAvailableDirect(0) is True
    assert drv._gatewayStatusEvents(master.address)[0] == [EVT]


def test_status_with_timer_sees_gateway_state(master, drv, fake):
    timer, master._eventTimer = master._eventTimer, object()
    try:
        fake.requests.clear()
        assert master.getStatusEventAvailable(0) is False
        drv._gatewayStatusEvents(master.address)[1] = [EVT]
        assert master.getStatusEventAvailable() == [False, True, False, False]
        assert master.getStatusEventAvailable(1) is True
        assert fake.paths() == []
    finally:
        master._eventTimer = timer


def test_master_event_names(master):
    table = pb.CommonMasterDriver._masterEvents["STD"]
    assert pv.RestMasterDriver.getMasterEventDef() is table
    code = next(iter(table))
    assert master.isMasterEventCode(code) and not master.isMasterEventCode(None)
    assert master.getMasterEventName(code) == pb.IoddMasterDriver.getMasterEventNameEx(
        table, code, None)


def test_streaming_spec_and_start(master, monkeypatch):
    assert master.getStreamingSpec() == (2147483647, 1, -1, 3)
    assert master.streamProcessDataStartCmd(0, 100) == (-1, pytest.approx(100.0))
    assert master.streamProcessDataStartCmd(0, 100.05) == (-1, pytest.approx(100.0))
    with pytest.raises(Ostrel.NotSupportedError, match="^Hardware streaming not available: "):
        master.streamProcessDataStartCmd(0, 100, False)
    with pytest.raises(Ostrel.NotSupportedError, match="^Hardware streaming not available: "):
        master.streamProcessDataStartCmd(0, 2)
    with pytest.raises(Ostrel.DriverException, match="^Too low sample time"):
        master.streamProcessDataStartCmd(0, 2, True)
    with pytest.raises(Ostrel.DriverException, match="^Too high sample time"):
        master.streamProcessDataStartCmd(0, 60001)
    for call in (lambda: master.parseStreamProcessDataCmd(b"", True),
                 master.streamProcessDataStopCmd):
        with pytest.raises(Ostrel.NotSupportedError, match="^Not supported by this master$"):
            call()
    monkeypatch.setattr("platform.system", lambda: "Windows")
    assert master.getStreamingSpec() == (2147483647, 1, -1, 50)
