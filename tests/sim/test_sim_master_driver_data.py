"""Data through the simulation master driver: parameters, process data and
digital I/O end to end, the operations that set up a simulated device's
inputs, streaming hooks, data-storage commands, multi-data, and attaching and
removing simulated devices."""
import queue
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as P
from host.sim_device import SETPOINT, sensor_device
from host.sim_drivers import attach, spy

MD = P.IoddMasterDriver
Mode = MD.Mode
Cmd, Cfg = MD.DataStorageCmd, MD.DataStorageCfg
MDF = P.MultiDataFunc
EvType, EvMode = P.Pelvane.EventType, P.Pelvane.EventMode


@pytest.fixture
def master(make_master, host):
    """A connected master with the sensor on port 1."""
    drv = make_master("sim", numPorts=4)
    drv.connect(check=True)
    attach(drv, 1, host)
    return drv


# -- parameters, process data, digital I/O ------------------------------------------


def test_parameters_process_data_and_digital_io_end_to_end(master, host):
    assert master.read(1, 16) == master.core.read(1, 16, 0, None, None, False)
    assert master.write(1, SETPOINT, 0, b"\x01\x2c", None) == 0
    assert master.read(1, SETPOINT) == b"\x01\x2c"
    with pytest.raises(Ostrel.IOLinkException):
        master.read(2, 16)
    master.setReadProcessData(1, [b"\x00\x01", b"\x00\x02"])
    assert [master.readProcessData(1, None) for _ in range(3)] == \
        [bytearray(b"\x00\x01"), bytearray(b"\x00\x02"), bytearray(b"\x00\x02")]
    assert master.writeProcessData(1, b"\x05", None) == 0
    assert master.getWriteProcessData(1, None) == bytearray(b"\x05")
    master.setReadDigitalInput(1, [1, 0])
    assert [master.readDigitalInput(1, None) for _ in range(2)] == [1, 0]
    assert master.writeDigitalOutput(1, 1, None) == 0
    assert master.getWriteDigitalOutput(1, None) == 1


def test_forwarders_pass_their_arguments_by_position(master, monkeypatch):
    calls = spy(monkeypatch, master.core, "read", result=b"x")
    assert master.read(1, 16) == b"x"
    master.read(port=2, index=3, subIdx=4, stat="s", iodd="i", noLock=True)
    assert calls == [(1, 16, 0, None, None, False), (2, 3, 4, "s", "i", True)]
    start = spy(monkeypatch, master.core, "streamProcessDataStartCmd", result=(0, 100))
    assert master.streamProcessDataStartCmd(1) == (0, 100)
    assert start == [(1, 100, None)]
    with pytest.raises(TypeError):
        master.write(1, 16, 0, b"x")
    with pytest.raises(TypeError):
        master.readProcessData(1)


def test_disconnected_master_refuses_traffic_but_takes_input_setups(master, monkeypatch):
    master.disconnect()
    read = spy(monkeypatch, master.core, "read")
    for call in (lambda: master.read(1, 16), lambda: master.readProcessData(1, None),
                 lambda: master.writeSioOutput(1, 1, None), master.streamProcessDataStopCmd):
        with pytest.raises(Ostrel.MasterNotConnectedException):
            call()
    assert read == []
    master.setReadProcessData(1, b"\x00\x07")
    master.setReadSioInput(1, 1)
    master.setBlobRead(1, 5, b"blob")
    assert master.getBlobWritten(1, 5) == b"blob"
    assert master.getStreamingSpec() == master.core.getStreamingSpec()


def test_stream_queue_and_multi_data_preparation(master):
    assert master._hasData() == (False, None)
    master.core._pdStreamData = queue.Queue()
    master.core._pdStreamData.put(b"sample")
    assert master._hasData() == (True, None) and master.core._pdStreamData.qsize() == 1
    g = object()
    first, second = master.prepareMultiData(MDF.READ, g, 1, 2, 3), master.prepareMultiData(1, g)
    assert first == ([], g) and first[1] is g and first[0] is not second[0]


# -- data storage -------------------------------------------------------------------


class Snapshot:
    def __init__(self, vid, did, checksum):
        self.vendorId, self.deviceId, self.checksum = vid, did, checksum
        self.indexList, self._data, self._ds0 = [SETPOINT], {SETPOINT: b"\x00\x64"}, 0


class HostDataStorage:
    """The host's data-storage object of the sensor, and its master's image
    builder."""

    def __init__(self, iodd):
        self.iodd, self.checksum, self.written = iodd, 1234, []

    def readDevice(self):
        return Snapshot(self.iodd._dev.vendorId, self.iodd._dev.deviceId, self.checksum)

    def writeDevice(self, image):
        self.written.append(image)


@pytest.fixture
def ds_master(make_master, host):
    def make(eventMode="TMG", dsCfg=Cfg.UPLOAD_DOWNLOAD):
        drv = make_master("sim-" + eventMode, numPorts=4, masterEventMode=eventMode)
        drv.connect(check=True)
        attach(drv, 1, host)
        drv.setPortConfig(1, Mode.OPERATE, dsCfg=dsCfg)
        host.dataStorage = HostDataStorage(host)
        host.master = types.SimpleNamespace(dataStorage=types.SimpleNamespace(
            _genDs=lambda *args: ("image",) + args))
        events_of(drv)  # the plug-in's own
        return drv
    return make


def events_of(drv):
    found = []
    while True:
        port, record, _ = drv.readEvent()
        if record is None:
            return found
        found.append((port, record[0], record[1], record[2]))


def test_upload_then_download(ds_master, host):
    drv = ds_master()
    vid, did = host._dev.vendorId, host._dev.deviceId
    drv.dataStorageCommand(1, Cmd.UPLOAD)
    assert drv.getDataStorage(1) == (vid, did, 1234, [SETPOINT], {SETPOINT: b"\x00\x64"}, 0)
    drv.dataStorageCommand(1, Cmd.DOWNLOAD)
    assert host.dataStorage.written == []
    host.dataStorage.checksum = 99
    drv.dataStorageCommand(1, Cmd.DOWNLOAD, "caller")
    assert host.dataStorage.written == [("image", {SETPOINT: b"\x00\x64"}, "caller", [SETPOINT],
                                         1234, vid, did, 1, None, 0)]
    assert events_of(drv) == [(1, 51, EvType.NOTIFICATION, EvMode.SINGLE_SHOT),
                              (1, 40, EvType.NOTIFICATION, EvMode.SINGLE_SHOT),
                              (1, 50, EvType.NOTIFICATION, EvMode.SINGLE_SHOT)]


@pytest.mark.parametrize("eventMode, events", [("TMG", [51]), ("STD", [0xFF27]), ("IFM", [])])
def test_empty_port_takes_a_copy_whatever_was_asked(ds_master, eventMode, events):
    drv = ds_master(eventMode)
    drv.dataStorageCommand(1, Cmd.DOWNLOAD)
    assert drv.core._dataStorage[1] is not None
    assert [e[1] for e in events_of(drv)] == events


def test_clear_on_an_empty_port_clears(ds_master):
    drv = ds_master()
    drv.dataStorageCommand(1, Cmd.CLEAR)
    assert drv.core._dataStorage[1] is None
    assert [e[1] for e in events_of(drv)] == [40]


def test_download_of_another_device_type_is_refused(ds_master, host):
    drv = ds_master()
    drv.setDataStorage(1, host._dev.vendorId, 0x999, 1, [SETPOINT], {}, 0)
    with pytest.raises(Ostrel.DriverException, match="belongs to another device"):
        drv.dataStorageCommand(1, Cmd.DOWNLOAD)
    assert host.dataStorage.written == [] and events_of(drv) == []


@pytest.mark.parametrize("dsCfg, cmd, stored, events", [
    (Cfg.DISABLED, Cmd.UPLOAD, False, []),
    (Cfg.ENABLED, Cmd.UPLOAD, True, [51]),
    (Cfg.ENABLED, 7, False, []),
    (Cfg.UPLOAD, 7, True, [51]),
])
def test_commands_by_configuration(ds_master, dsCfg, cmd, stored, events):
    drv = ds_master(dsCfg=dsCfg)
    drv.dataStorageCommand(1, cmd)
    assert (drv.core._dataStorage[1] is not None) == stored
    assert [e[1] for e in events_of(drv)] == events


def test_commands_without_a_device_and_while_disconnected(ds_master):
    drv = ds_master()
    drv.core._dataStorage[2] = (1, 2, 3, [], {}, 0)
    drv.disconnect()
    drv.dataStorageCommand(2, Cmd.CLEAR)
    drv.dataStorageCommand(3, Cmd.UPLOAD)
    assert drv.core._dataStorage[2:] == [None, None]
    with pytest.raises(Ostrel.MasterNotConnectedException):
        drv.getDataStorage(2)
    drv.connect(check=True)
    assert events_of(drv) == []


# -- multi-data -----------------------------------------------------------------------


class DeviceObject:
    """A host device object as multi-data entries address it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def op(*args):
            self.calls.append((name,) + args)
            return None if name == "write" else (name,) + args
        return op


def test_multi_data_read(make_master, host):
    drv = make_master("sim", numPorts=4)
    drv.connect(check=True)
    attach(drv, 1, host)
    attach(drv, 2, sensor_device())
    drv.setReadProcessData(1, b"\x00\x01")
    dev = DeviceObject()
    coll = [(MDF.READ_PROCESS_DATA, [], 1), (MDF.READ, [], 1, 16, 0), (MDF.READ, [], 2, 16, 3),
            (MDF.READ, [], 2, 99, 0), (MDF.READ | MDF.DEVICE, [], dev, 16, 0),
            (MDF.READ_PROCESS_DATA | MDF.DEVICE | MDF.RAW, [], dev)]
    result = drv.readMultiData(coll, None)
    assert result["processData"] == [bytearray(b"\x00\x01"), ("readProcessDataRaw",)]
    assert result["variable"]["port 1"] == {16: drv.read(1, 16)}
    assert set(result["variable"]["port 2"]) == {(16, 3), 99}
    assert isinstance(result["variable"]["port 2"][99], Ostrel.IOLinkException)
    assert result["variable"]["device"] == {16: ("read", 16, 0)}
    single = drv.readMultiData([(MDF.READ_PROCESS_DATA, [], 1), (MDF.READ, [], 1, 16, 3)], None)
    assert single["processData"] == bytearray(b"\x00\x01") and list(single["variable"]) == \
        [(16, 3)]
    assert drv.readMultiData([], None) == {}
    with pytest.raises(NotImplementedError):
        drv.readMultiData([(MDF.WRITE, [], 1, 16, 0)], None)


def test_multi_data_write(master, host):
    coll = [(MDF.WRITE_PROCESS_DATA, [], 1), (MDF.WRITE_PROCESS_DATA, [], 1),
            (MDF.WRITE_DIGITAL_OUTPUT, [], 1), (MDF.WRITE, [], 1, SETPOINT, 0),
            (MDF.WRITE, [], 1, 16, 0)]
    values = {"processData": [b"\x01", b"\x02"], "digitalOutput": 1,
              "variable": {SETPOINT: b"\x00\x07", "index_16": b"x"}}
    result = master.writeMultiData(coll, None, values, MD.MultiDataWriteMode.MDW_ERR_RETURN)
    assert result["processData"] == [0, 0] and result["digitalOutput"] == 0
    assert result["variable"][SETPOINT] == 0
    assert isinstance(result["variable"]["index_16"], Ostrel.IOLinkException)
    assert master.getWriteProcessData(1, None) == bytearray(b"\x02")
    assert master.read(1, SETPOINT) == b"\x00\x07"
    with pytest.raises(Ostrel.DriverException, match=r"^Failed writing variable at port 1 index_16: "):
        master.writeMultiData(coll[3:], None, values, MD.MultiDataWriteMode.MDW_ERR_FAIL)
    with pytest.raises(Ostrel.DriverException, match="Failed writing variable at device"):
        master.writeMultiData([(MDF.WRITE | MDF.DEVICE, [], DeviceObject(), 16, 3)], None,
                              {"variable": {(16, 3): b"x"}}, MD.MultiDataWriteMode.MDW_ERR_FAIL)


def test_multi_data_write_on_several_ports(make_master, host):
    drv = make_master("sim", numPorts=4)
    drv.connect(check=True)
    attach(drv, 1, host)
    attach(drv, 2, sensor_device())
    coll = [(MDF.WRITE, [], 1, SETPOINT, 0), (MDF.WRITE, [], 2, SETPOINT, 0)]
    values = {"variable": {"port 1": {SETPOINT: b"\x00\x01"},
                           "port_2": {"index_%d" % SETPOINT: b"\x00\x02"}}}
    result = drv.writeMultiData(coll, None, values, MD.MultiDataWriteMode.MDW_ERR_FAIL)
    assert result == {"variable": {"port 1": {SETPOINT: 0}, "port 2": {"index_%d" % SETPOINT: 0}}}
    assert (drv.read(1, SETPOINT), drv.read(2, SETPOINT)) == (b"\x00\x01", b"\x00\x02")


# -- simulated devices on the ports ----------------------------------------------------


def test_create_and_list_simulated_devices(make_master, host):
    drv = make_master("sim", numPorts=4)
    sim = attach(drv, 2, host)
    assert (sim.master, sim.core.master, sim.port, sim.core.port) == (drv, drv, 2, 2)
    assert drv.core._simDeviceDrivers == {2: sim} and drv.core._simDevices == {2: host}
    assert drv.getSimDevicePorts() == [2] and drv.getSimDevices() == [host]
    assert drv.getSimNewPort() == 0
    for port, text in ((2, "^Simulation master already connected: sim port 2$"),
                       (4, "^Simulation master has no port 4: sim$"),
                       (-1, r"^Port out of range: -1 \(valid: 0..3\)$")):
        with pytest.raises(Ostrel.DriverException, match=text):
            drv.createSimDevice(port, sensor_device())


def test_attach_an_existing_device(make_master, host, sim_env):
    drv = make_master("sim", numPorts=16)
    sim = attach(drv, 3, host)
    drv.core._unplugSimDevice(sim)
    sim.master, sim.core.master, sim.port = None, None, 3
    drv.addSimDevice(sim)
    assert (sim.master, sim.core.master, drv.core._simDeviceDrivers[3]) == (drv, drv, sim)
    with pytest.raises(Ostrel.DriverException, match="^Simulation device at port 3 already "
                                                     "connected$"):
        drv.addSimDevice(sim, 3)
    sim_env.portNumbering = 1
    with pytest.raises(Ostrel.DriverException, match=r"^Port out of range: 17 \(valid: 1..16\)$"):
        drv.addSimDevice(sim, 16)


def test_remove_a_simulated_device(make_master, host):
    drv = make_master("sim", numPorts=4)
    drv.connect(check=True)
    sim = attach(drv, 1, host)
    other = make_master("other", numPorts=2)
    with pytest.raises(Ostrel.TalvoxException, match="not attached to this master"):
        other.removeSimDevice(sim)
    sim.connect()
    with pytest.raises(Ostrel.TalvoxException, match="has active connection"):
        drv.removeSimDevice(sim)
    assert sim.connected() and drv.core._simDeviceDrivers == {1: sim}
    host.ioddFile = "/some/where/sensor.xml"
    drv.removeSimDevice(sim, force=True)
    assert not sim.connected() and drv.core._simDeviceDrivers == {}
    assert sim.core._valid is False
    with pytest.raises(Ostrel.DriverException, match="Simulation device is invalid"):
        sim.core.checkValid()
    assert host._logger.texts("info")[-1] == \
        'Removed simulation device "sensor.xml" at master "sim".'
    with pytest.raises(Ostrel.TalvoxException, match="not attached to this master"):
        drv.removeSimDevice(sim)


def test_removed_device_without_iodd_file(make_master, host):
    drv = make_master("sim", numPorts=2)
    sim = attach(drv, 0, host)
    host.ioddFile = None
    drv.removeSimDevice(sim)
    assert host._logger.texts("info")[-1] == \
        'Removed simulation device "<no IODD>" at master "sim".'
