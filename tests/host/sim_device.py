"""Host objects of simulated devices: ``Talvox`` with an IODD model, and the
small devices the simulator tests are built on."""
from support import RecordingLogger

from .iodd import IoddModel, array, item, record, simple, string
from .talvox import Talvox


class SimTalvox(IoddModel, Talvox):
    """The host object of one simulated device."""

    ERROR_TEXTS = {
        **Talvox.ERROR_TEXTS,
        0x8020: "Service temporarily not available",
        0x8022: "Service temporarily not available - device control",
        0x8033: "Parameter length overrun",
        0x8034: "Parameter length underrun",
        0x8035: "Function not available",
        0x8036: "Function temporarily unavailable",
        0x8040: "Invalid parameter set",
        0x8041: "Inconsistent parameter set",
    }

    # Set by the host when the device is plugged into a simulated master.
    _simdrv = None
    _mastercore = None

    def __init__(self, **iodd):
        Talvox.__init__(self, logger=RecordingLogger(logLevel=9))
        self._setIodd(**iodd)

    # -- what a simulated master asks of the host of a plugged device -------

    def _readDeviceIdentification(self, identIndexes=None):
        return self._dev.getDeviceInfo(range(16, 25) if identIndexes is None else identIndexes)

    def _readPage1(self):
        return self._dev.read(0)

    def setBlobRead(self, bid, data):
        return self._dev.setBlobRead(bid, data)

    def getBlobWritten(self, bid):
        return self._dev.getBlobWritten(bid)


SYSTEM_COMMANDS = (0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x80, 0x81)


def no_iodd_device(**overrides):
    """A device without IODD file and without identity."""
    iodd = dict(variables={}, identity=None, ioddFile=None, systemCommands=SYSTEM_COMMANDS,
                isSimDevice=True)
    iodd.update(overrides)
    return SimTalvox(**iodd)


# The small sensor's own parameters.
SETPOINT, PASSWORD, CONFIG, TABLE, NAME, SECRET, PD_SELECT, COUNTER, PLAIN = range(64, 73)


def sensor_variables():
    return {
        16: string("Vendor Name", 16, default="ACME"),
        18: string("Product Name", 16),
        SETPOINT: simple("Setpoint", bitLen=16, default=100, vrange=(0, 1000)),
        PASSWORD: simple("Password", rw="wo"),
        # Level: 4 bits at offset 12; Mode: read-only octet; Spare: no right of its own.
        CONFIG: record("Config", 16, [item("Level", 1, 12, 4, rw="rw"),
                                      item("Mode", 2, 4, 8, rw="ro"),
                                      item("Spare", 3, 0, 4)]),
        TABLE: array("Table", 4),
        NAME: string("Name", 8, rw="rw"),
        SECRET: record("Secret", 16, [item("Key", 1, 8, 8, rw="ro"),
                                      item("Salt", 2, 0, 8, rw="rw")], rw="wo"),
        PD_SELECT: simple("PD selector", values={0, 1, 2}),
        COUNTER: simple("Counter", bitLen=16),
        PLAIN: simple("Plain"),
    }


def sensor_device(**overrides):
    """A small sensor: 16 bits in, 8 bits out, 2.3 ms, SIO, data storage of
    the setpoint and the config record, one device variant."""
    iodd = dict(
        variables=sensor_variables(),
        identity={"vendorId": 0x0123, "deviceId": 0x045678},
        revision="1.1", msequencecap=0x21,
        commnetprofile={"TransportLayers": {"PhysicalLayer": {"minCycleTime": 2300,
                                                              "sioSupported": True}}},
        pdInLen=16, pdOutLen=8,
        dsIndexes=[(SETPOINT, 0), (CONFIG, 0)],
        variants={"V1": {"name": "Sensor A", "productId": "SA-1"},
                  "V2": {"name": "Sensor B", "productId": "SB-2"}},
        systemCommands=SYSTEM_COMMANDS,
        pdSel=(PD_SELECT, 0, {0, 1}),
    )
    iodd.update(overrides)
    return SimTalvox(**iodd)


def blob_device(**overrides):
    """A device with the BLOB profiles 0x30 and 0x31."""
    iodd = dict(profiles=(0x30, 0x31), blobIds={-1, 1, 5, -5})
    iodd.update(overrides)
    return sensor_device(**iodd)
