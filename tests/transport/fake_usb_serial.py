"""A fake USB serial family for the tests of the USB serial transport.

`FakeSerialBase` is a family's base driver over `SerialBaseDriver`; its
`discover` enumerates with the family's USB IDs. `FakeUsbMaster` lists the
transport mixin first, then a vendor master (`FakeVendor`, the hooks a real
family supplies, recorded in `calls`), then the USB event mixin. Its master
information is read over the serial line from a peer of
`peers.usb_serial_peer`; port modes and parameters live in Python lists.
`FakeUsbDevice` is the family's device driver over `UsbSerial`.

The serial-port listing is a `PortList` the test fills (tests/serial_ports.py),
put in place of `serial.tools.list_ports.comports`; the module's `time` is the
shared virtual clock. The fixtures are in this folder's conftest.py.
"""
import json

from brevant.base import _PelvaneBase as pb
from fake_device import PAGE
from serial_ports import TMG_VID

MD = pb.IoddMasterDriver
Mode, DioMode = MD.Mode, MD.DioMode

def master_info(serialNo="T0001", productCode="USB-2", **extra):
    """What a master reports about itself."""
    info = {"Vendor ID": 0x2A3, "Device ID": 0x10, "Vendor Name": "TMG",
            "Product Name": "Fake USB master", "Product Code": productCode,
            "Firmware Version": "1.2", "Serial Number": serialNo}
    info.update(extra)
    return info


class FakeSerialBase(pb.SerialBaseDriver):
    VIDS = (TMG_VID,)

    def __init__(self, options=None):
        super().__init__(None, options)
        self._version, self._build, self._datum = "1.0", "1", "2024-01-01"
        self._active = True
        self.discoveries = []
        pb.IoddBaseDriver.commonDrivers.addBaseDriver(self)

    @staticmethod
    def driverName():
        return "USBFAKE"

    @staticmethod
    def getMasterDriverType():
        return FakeUsbMaster

    def discover(self, address=None, options=None, match=None, info=None, noLock=False):
        self.discoveries.append(dict(address=address, options=options, match=match,
                                     info=info, noLock=noLock))
        return self._getSerialMasters(self.VIDS, 0, address, options, match, info, noLock)


class FakeVendor(MD):
    """The vendor master: the hooks the transport calls, recorded."""

    def __init__(self, baseDrv, address, options=None):
        MD.__init__(self, baseDrv, address, options)
        self.calls = []
        self.portCount = 4
        self.hw = [Mode.OPERATE] * 4
        self.dio = [DioMode.INPUT] * 4
        self.fail = {}

    @staticmethod
    def driverName():
        return "USBFAKE"

    @staticmethod
    def getBaseDriverType():
        return FakeSerialBase

    def _call(self, name, *args):
        self.calls.append((name, *args))
        if name in self.fail:
            raise self.fail[name]

    def names(self):
        return [c[0] for c in self.calls]

    def getMasterInfo(self, noLock=False):
        self._call("getMasterInfo", noLock)
        if noLock:
            return self._askInfo()
        with self._threadLock:
            return self._askInfo()

    def _askInfo(self):
        self.handle.reset_input_buffer()
        self.handle.write(b"INFO\n")
        line = self.handle.readline()  # bounded by the line's read timeout
        return json.loads(line) if line else None

    def _getNumPorts(self, options):
        self._call("_getNumPorts", options)
        n = self.portCount
        self.numPorts = n
        self._portModes, self._dioModes, self._inspLevels = [None] * n, [None] * n, [None] * n

    def _readPortModes(self):
        self._call("_readPortModes")
        self._portModes, self._dioModes = list(self.hw), list(self.dio)

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self._call("_activatePorts", ports, options)

    def getPortMode(self, port, noLock=False):
        self._call("getPortMode", port)
        return self.hw[port]

    def getPortConfig(self, port, noLock=False):
        self._call("getPortConfig", port, noLock)
        return {"modeCQ": self.hw[port], "modeDIO": self.dio[port]}

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=MD.DataStorageCfg.DISABLED, iolVer=MD.IolVersion.IOL_11,
                      inspLevel=MD.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False):
        self._call("setPortConfig", port, pinCQ, pinDIO, lastPort, noLock)
        self.hw[port] = pinCQ
        if pinDIO is not None:
            self.dio[port] = pinDIO
        self._portModes[port] = pinCQ

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self._call("read", port, index, subIdx, stat, iodd, noLock)
        return PAGE if index == 0 else b"\x01\x02"

    def write(self, port, index, subIdx, data, stat, iodd=None):
        self._call("write", port, index, subIdx, data, stat, iodd)
        return 0

    def readProcessData(self, ports, stat, noLock=False):
        self._call("readProcessData", ports, stat, noLock)
        return b"\x00"

    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        self._call("getDeviceInfo", ports)
        return {"Product Name": "Level sensor"}

    def _checkUpdateEvents(self, address=None):
        self._call("_checkUpdateEvents")

    # Streaming is a later layer: this master never streams.
    def isStreamingActive(self, ports=None):
        return False


class FakeUsbMaster(pb.UsbSerialMasterDriver, FakeVendor, pb.UsbCommDriver):
    """A family's USB master class; registered while it is constructed and
    holding its master information when construction returns."""

    def __init__(self, baseDrv, address, options=None, connect=False):
        FakeVendor.__init__(self, baseDrv, address, options)
        pb.UsbCommDriver.__init__(self)
        pb.UsbSerialMasterDriver.__init__(self, baseDrv, address, options, connect)
        registry = pb.IoddBaseDriver.commonDrivers
        registry.addMasterDriver(self.address, self)
        try:
            if connect:
                self.connect(options)
            else:
                self.connect(options, check=True)
                self.disconnect()
        except BaseException:
            registry.removeMasterDriver(self.address)
            raise


class FakeUsbDevice(pb.UsbSerial):
    @staticmethod
    def getBaseDriverType():
        return FakeSerialBase

    @staticmethod
    def getMasterDriverType():
        return FakeUsbMaster
