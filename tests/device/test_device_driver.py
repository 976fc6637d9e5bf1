"""Pelvane: construction, the page-1 read on connect and its caches, the queries
the base answers, the abstract interface, and a family's device driver
registering its port with the driver manager."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_device import PAGE, FakeBase, FakeDevice, RecordingMaster

Pv = pb.Pelvane


# ---------------------------------------------------------------------------
# Construction


def test_initial_state(rmaster, host, statistics):
    dev = FakeDevice(rmaster, 2, host)
    assert (dev.baseDrv, dev.master, dev.port, dev.iodd) == (rmaster.baseDrv, rmaster, 2, host)
    assert (dev._connectediodd, dev._connected, dev._isduSupport, dev._masterCycleTimeSec,
            dev.vendorId, dev.deviceId, dev.pdInByteLength, dev.pdOutByteLength,
            dev.varPdStatus, dev._devIdent, dev._page1) == (
        None, False, None, None, 0, 0, None, None, None, None, None)
    assert dev.getCachedPage1() is None and dev.hasIsduSupport() is None
    assert dev.getCachedDevIdent() is None
    # The port's record of the statistics tree, shared with the master's view of the port
    # and with any later device driver of the same port.
    assert isinstance(dev.stat, Ostrel.DevStatistics)
    assert dev.stat is rmaster._getStat(2) is FakeDevice(rmaster, 2, None).stat
    assert dev.stat is not FakeDevice(rmaster, 3, None).stat
    assert rmaster.calls == []


@pytest.mark.parametrize("given,used", [(None, "master's"), (False, "master's"),
                                        ("own", "own")])
def test_base_driver_of_the_master_unless_one_is_given(rmaster, statistics, given, used):
    own = FakeBase()
    dev = FakeDevice(rmaster, 0, None, own if given == "own" else given)
    assert dev.baseDrv is (own if used == "own" else rmaster.baseDrv)


def test_construction_needs_the_statistics_root(rmaster, monkeypatch):
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", None)
    with pytest.raises(Ostrel.DriverException, match="statistics root"):
        FakeDevice(rmaster, 0, None)


def test_the_base_itself_is_abstract(rmaster, statistics):
    with pytest.raises(Ostrel.NotImplementedAbstract):
        Pv(rmaster, 0, None)        # no family: its statistics key has no driver name


# ---------------------------------------------------------------------------
# Page 1 on connect


def test_connect_reads_page_one_through_the_master(rmaster, host):
    dev = FakeDevice(rmaster, 1, host)
    assert dev.connect(iodd=host) is True
    # The master's own page read, for this port, with the device's host object.
    assert rmaster.calls == [("read", 1, 0, 0, dev.stat, host, False)]
    page = Pv.parseDirectParameterPage(PAGE)[0]
    assert dev.getCachedPage1() == page and dev._page1 is dev.getCachedPage1()
    assert (dev.pdInByteLength, dev.pdOutByteLength, dev.vendorId, dev.deviceId) == (3, 2, 300,
                                                                                     263)
    assert dev.hasIsduSupport() is True
    assert dev._masterCycleTimeSec == 0.01 and dev.timeouts == [pytest.approx(2.32)]


class Page1Master(RecordingMaster):
    """A master whose page read answers whatever the test sets."""

    answer = None

    def readPage1(self, port, iodd=None, noneIfException=False, noLock=False):
        self.calls.append(("readPage1", port, iodd, noneIfException, noLock))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def page_answer(cycle, isdu=False, pd=(4, 1)):
    page = {"Vendor ID": 7, "Device ID": 9, "Frame Capability": {"IsduSupport": isdu}}
    return (page, *pd, cycle)


@pytest.fixture
def p1master(manager, statistics):
    return Page1Master()


@pytest.mark.parametrize("cycle,seconds,timeouts", [
    (10.0, 0.01, [2.32]),
    (2.3, 0.0023, [0.5336]),
    (None, None, []),
    (-1, None, []),          # the reserved time base states no cycle time
])
def test_master_cycle_time_sets_the_timeout_floor(p1master, cycle, seconds, timeouts):
    dev = FakeDevice(p1master, 3, "host")
    p1master.answer = page_answer(cycle, isdu=True)
    assert dev._connectReadPage1() is None
    assert p1master.calls == [("readPage1", 3, "host", False, False)]
    assert dev._masterCycleTimeSec == (pytest.approx(seconds) if seconds else None)
    assert getattr(dev, "timeouts", []) == [pytest.approx(t) for t in timeouts]
    # Everything else of the page is stored, whatever the cycle time says.
    assert (dev._page1, dev.pdInByteLength, dev.pdOutByteLength, dev.vendorId, dev.deviceId,
            dev._isduSupport) == (p1master.answer[0], 4, 1, 7, 9, True)


def test_reading_again_overwrites_the_caches_but_keeps_an_earlier_cycle_time(p1master):
    dev = FakeDevice(p1master, 0, None)
    p1master.answer = page_answer(10.0)
    dev._connectReadPage1()
    p1master.answer = page_answer(None, isdu=True, pd=(0, 2))
    dev._connectReadPage1()
    assert (dev.pdInByteLength, dev.pdOutByteLength, dev._isduSupport) == (0, 2, True)
    assert dev._masterCycleTimeSec == 0.01 and len(dev.timeouts) == 1


def test_a_master_without_a_page_leaves_the_caches_alone(p1master):
    dev = FakeDevice(p1master, 0, None)
    p1master.answer = page_answer(10.0)
    dev._connectReadPage1()
    before = dict(vars(dev))
    p1master.answer = (None, None, None, None)
    with pytest.raises(Ostrel.DriverException, match="Device not found"):
        dev._connectReadPage1()
    assert vars(dev) == before


@pytest.mark.parametrize("answer,error,text", [
    ((None, 1, 2), ValueError, "not enough values to unpack (expected 4, got 3)"),
    (page_answer(1.0) + (5,), ValueError, "too many values to unpack (expected 4)"),
    (Ostrel.DriverException("Device not found: timeout"), Ostrel.DriverException,
     "Device not found: timeout"),
    (None, TypeError, None),
])
def test_page_read_failures_pass_through(p1master, answer, error, text):
    dev = FakeDevice(p1master, 0, None)
    p1master.answer = answer
    with pytest.raises(error) as info:
        dev._connectReadPage1()
    if text:
        assert str(info.value) == text or info.value.message == text
    assert dev._page1 is None


def test_a_failing_timeout_hook_fails_the_read_after_the_caches_are_filled(p1master):
    class Failing(FakeDevice):
        def _updateTimeout(self, minTimeout):
            raise Ostrel.CommException("cannot set the timeout")

    dev = Failing(p1master, 0, None)
    p1master.answer = page_answer(10.0)
    with pytest.raises(Ostrel.CommException):
        dev._connectReadPage1()
    assert dev.vendorId == 7 and dev._masterCycleTimeSec == 0.01


def test_a_real_master_read_that_finds_no_device(rmaster):
    rmaster.pages[1] = Ostrel.CommException("no answer")
    dev = FakeDevice(rmaster, 1, None)
    with pytest.raises(Ostrel.DriverException) as info:
        dev.connect()
    assert info.value.message == "Device not found: no answer"
    assert not dev.connected() and pb.IoddBaseDriver.commonDrivers.getPorts(rmaster.address) == {}


# ---------------------------------------------------------------------------
# Queries answered by the base


def test_queries_forwarded_to_the_master(device, rmaster, host):
    rmaster.answers.update(isStreamingActive=True, getDeviceInfo={"vendorName": "brevant"})
    rmaster.info = {"Address": rmaster.address}
    assert device.isStreamingActive() is True
    assert device.getDeviceInfo() == {"vendorName": "brevant"}
    assert device.getDeviceInfo([16], data=b"ignored") == {"vendorName": "brevant"}
    assert device.getMasterInfo() == {"Address": rmaster.address}
    calls = rmaster.forwarded()
    assert calls[0] == ("isStreamingActive", 1)
    name, port, indexes, logger = calls[1]
    assert (name, port, list(indexes), logger) == ("getDeviceInfo", 1, list(range(16, 25)),
                                                   host._logger)
    assert calls[2] == ("getDeviceInfo", 1, [16], host._logger)
    assert ("getMasterInfo",) in rmaster.calls


@pytest.mark.parametrize("answer", [False, None])
def test_no_stream_of_this_port_is_a_false_value(device, rmaster, answer):
    rmaster.answers["isStreamingActive"] = answer
    assert device.isStreamingActive() is answer


def test_validity_is_the_base_drivers(device, rmaster):
    assert device.isValid() is True
    rmaster.baseDrv.valid = False
    assert device.isValid() is False


@pytest.mark.parametrize("master", [None, 0])
def test_no_master_has_no_master_information(device, master):
    device.master = master
    assert device.getMasterInfo() is None


def test_driver_name_is_the_familys_base_driver_name(device):
    assert FakeDevice.driverName() == device.driverName() == "FAKE-DEV"
    with pytest.raises(Ostrel.NotImplementedAbstract):
        Pv.driverName()
    with pytest.raises(Ostrel.NotImplementedAbstract):
        pb.CommonDrv.driverName()


# ---------------------------------------------------------------------------
# The abstract interface


@pytest.mark.parametrize("name,args", [
    ("connected", ()), ("hasIolink", ()), ("connect", ()), ("disconnect", ({}, None)),
    ("read", (16,)), ("write", (24, 0, b"x")), ("readProcessData", ()),
    ("writeProcessData", (b"\x01",)), ("transferProcessData", (b"\x01",)),
    ("getWriteProcessData", ()), ("setWriteProcessDataValid", (True,)),
    ("_updateTimeout", (1.0,)),
])
def test_abstract_operations(device, rmaster, name, args):
    with pytest.raises(Ostrel.NotImplementedAbstract) as info:
        getattr(Pv, name)(device, *args)
    assert str(info.value) == "Abstract not implemented"
    assert rmaster.calls == []


@pytest.mark.parametrize("name", ["getBaseDriverType", "getMasterDriverType"])
def test_abstract_static_operations(name):
    with pytest.raises(Ostrel.NotImplementedAbstract):
        getattr(Pv, name)()


# ---------------------------------------------------------------------------
# A family's device driver and the driver manager


def test_connected_device_driver_holds_its_port(rmaster, manager, host):
    dev = FakeDevice(rmaster, 1, host)
    dev.connect(iodd=host)
    assert dev.connected() and dev._connectediodd is host
    assert manager.getPorts(rmaster.address) == {1: dev}
    assert rmaster._getPorts(onlyConnected=True) == [1]

    # A second driver for the same port is refused before it registers.
    other = FakeDevice(rmaster, 1, host)
    with pytest.raises(Ostrel.DriverException) as info:
        other.connect()
    assert info.value.message == f"Master {rmaster.address} has already active port 1."
    assert manager.getPorts(rmaster.address) == {1: dev}

    dev.disconnect()
    assert not dev.connected() and dev._connectediodd is None
    assert manager.getPorts(rmaster.address) == {}
    # The caches keep what the last read said.
    assert dev.vendorId == 300 and dev.getCachedPage1() is not None
    other.connect()
    assert manager.getPorts(rmaster.address) == {1: other}
