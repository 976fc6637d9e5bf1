"""A fake device-driver family for the tests of Pelvane and CommonDrv.

`RecordingMaster` is the fake master of `fake_master` with every operation a
device driver hands on (pins, process data, streaming, events, identification)
recorded with its positional arguments and answered from `answers`; an answer
that is an exception is raised. Keyword arguments are refused, so a test sees
a device driver that does not pass everything by position.

`FakeDevice` is a family's device driver over `CommonDrv`: its connect reads
page 1 and registers the port with the driver manager, its disconnect takes it
out again, as the real families do. Statistics come from a real `Statistics`
root and the driver manager is a real `CommonDriverManager`.
"""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_master import FakeMaster
from support import manager  # noqa: F401  (fixture, for the tests that import it from here)

# Bytes of page 1: 3 octets in, 2 octets out, vendor 300, device 263, master
# cycle time 10 ms (time base 1, multiplier 9), ISDU supported.
PAGE = bytes([0x00, 0x49, 0x1E, 0x01, 0x11, 0x82, 0x81, 0x01, 0x2C, 0x00, 0x01, 0x07,
              0, 0, 0, 0])

FORWARDED = [
    "readDigitalInput", "writeDigitalOutput", "getWriteDigitalOutput",
    "readSioInput", "writeSioOutput", "getWriteSioOutput",
    "readProcessData", "writeProcessData", "transferProcessData", "getWriteProcessData",
    "isStreamingActive", "streamProcessDataStart", "streamProcessDataStop",
    "streamProcessDataEstimatedTime", "streamProcessDataGetNumErrors", "getStreamTable",
    "readEvent", "getStatusEventAvailable", "getStatusPdInvalid", "getEventCollectionSize",
    "setEventCollectionSize", "getEventCollection", "clearEventCollection",
    "getEventCallback", "setEventCallback", "getDeviceInfo",
]


class FakeBase:
    """The family's base driver."""

    valid = True

    @staticmethod
    def driverName():
        return "FAKE-DEV"

    def isValid(self):
        return self.valid


class RecordingMaster(FakeMaster):
    def __init__(self, *args, **kwargs):
        kwargs.setdefault("baseDrv", FakeBase())
        super().__init__(*args, **kwargs)
        self.answers = {}

    @staticmethod
    def getBaseDriverType():
        return FakeBase

    def forwarded(self):
        """The recorded calls of the forwarded operations, in order."""
        return [c for c in self.calls if c[0] in FORWARDED]


def registered(master, manager):
    """`master`, with a device on each port, registered with the driver
    manager as an active master."""
    master.pages = {p: PAGE for p in range(master.numPorts)}
    manager.addBaseDriver(master.baseDrv)
    manager.addMasterDriver(master.address, master)
    manager.addActiveMasterDriver(master.address, master)
    return master


def _recorder(name):
    def operation(self, *args):
        self.calls.append((name, *args))
        answer = self.answers.get(name)
        if isinstance(answer, BaseException):
            raise answer
        return answer
    operation.__name__ = name
    return operation


for _name in FORWARDED:
    setattr(RecordingMaster, _name, _recorder(_name))


class FakeDevice(pb.CommonDrv):
    """A family's device driver."""

    @staticmethod
    def getBaseDriverType():
        return FakeBase

    @staticmethod
    def getMasterDriverType():
        return RecordingMaster

    def connected(self):
        return self._connected

    def connect(self, options=None, iodd=None):
        self._connectReadPage1()
        pb.IoddBaseDriver.commonDrivers.addPort(self.master.address, self.port, self)
        self._connectediodd = iodd
        self._connected = True
        return True

    def disconnect(self, options=None, iodd=None):
        self._connected = False
        self._connectediodd = None
        pb.IoddBaseDriver.commonDrivers.removePort(self.master.address, self.port)

    def _updateTimeout(self, minTimeout):
        self.timeouts = getattr(self, "timeouts", []) + [minTimeout]


@pytest.fixture
def statistics(monkeypatch):
    root = Ostrel.Statistics([FakeDevice])
    monkeypatch.setattr(pb.IoddBaseDriver, "globalStat", root)
    return root


@pytest.fixture
def host():
    from host import Talvox
    return Talvox()
