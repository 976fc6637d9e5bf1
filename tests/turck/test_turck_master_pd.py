"""TurckIpMasterDriver: process data, digital I/O, multi-data and streaming
against the fake Turck master."""
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from peers.turck_master import IN_IMAGE, OUT_IMAGE, PD_IN, Device
from support import wait_for
from turck_rig import general

F = pb.MultiDataFunc
MODE = pb.IoddMasterDriver.MultiDataWriteMode


def slot(fake, port):
    return bytes(fake.out_image[2 + 32 * port:34 + 32 * port])


def test_read_process_data(master, fake):
    fake.devices[2] = Device(pd_in=b"\x11\x22\x33")
    assert master.readProcessData(2, None) == bytearray(b"\x11\x22\x33")
    assert master.readProcessData([2], None) == [bytearray(b"\x11\x22\x33")]
    reads = len(fake.requests_of(IN_IMAGE))
    # Several ports: one image read, in ascending port order, each cut to
    # the length page 1 gives.
    assert master.readProcessData([2, 0], None) == [bytearray(b"\x01\x02"),
                                                   bytearray(b"\x11\x22\x33")]
    assert len(fake.requests_of(IN_IMAGE)) == reads + 1
    master._portModes[3] = pb.IoddMasterDriver.Mode.INACTIVE
    before = len(fake.requests_of(PD_IN))
    assert master.readProcessData(3, None) == bytearray()
    assert len(fake.requests_of(PD_IN)) == before


def test_write_process_data(master, fake):
    stat = master._getStat(0)
    assert master.writeProcessData([0, 1, 2], [b"\x11\x22\x33", b"\xAA\xBB"], stat) == 0
    assert slot(fake, 0) == bytes([0x22, 0x11, 0x00, 0x33]) + bytes(28)
    assert slot(fake, 1) == slot(fake, 2) == bytes([0xBB, 0xAA]) + bytes(30)
    assert fake.pd_out(1) == b"\xAA\xBB" and len(stat.sendReceiveDuration.samples) == 1
    assert master.getWriteProcessData([2, 0], None) == [bytearray(b"\xAA\xBB"),
                                                       bytearray(b"\x11\x22")]
    assert master.transferProcessData(3, b"\x05\x06", None) == bytearray(b"\x01\x02")
    assert fake.pd_out(3) == b"\x05\x06"


def test_digital_io(master, fake):
    fake.digital_in = 0x24
    assert master.readSioInput(None, None) == [0, 1, 0, 0]
    assert master.readDigitalInput(None, None) == [0, 0, 1, 0]
    assert master.readDigitalInput(2, None) == 1
    fake.out_image[0] = 0x04
    master.getWriteSioOutput(None, None)     # reads the image into the cache
    assert master.writeDigitalOutput(1, True, None) == 0
    assert fake.out_image[0] == 0x0C
    # Values follow ascending port order, not the order of the list.
    master.writeDigitalOutput([3, 1], [1, 0], None)
    assert fake.out_image[0] == 0x0C
    assert master.getWriteDigitalOutput([1, 3], None) == [1, 0]
    master.writeSioOutput(None, [1, 0], None)
    assert fake.out_image[0] == 0x09


def test_ports_beyond_the_digital_byte_are_refused(base, peers):
    fake = peers("127.0.0.45", ports=8)
    master = base.getMaster(fake.host, general(), connect=True)
    for call in (lambda: master.readDigitalInput(5, None),
                 lambda: master.readSioInput(None, None),
                 lambda: master.writeDigitalOutput(4, True, None)):
        with pytest.raises(Ostrel.NotSupportedError, match="port [45]"):
            call()
    assert fake.requests_of(OUT_IMAGE, 0x48) == []
    # Process data of those ports is fine, and their slots are kept.
    master.writeProcessData(7, b"\x01\x02", None)
    assert fake.pd_out(7) == b"\x01\x02"
    assert master.readProcessData([6, 7], None) == [bytearray(b"\x01\x02")] * 2


def test_overlong_process_data_is_refused(master, fake):
    with pytest.raises(Ostrel.DriverException, match="33 bytes"):
        master.writeProcessData([0, 1], [b"\x01", bytes(33)], None)
    assert fake.requests_of(OUT_IMAGE, 0x48) == []


def test_refused_output_write_is_reported(master, fake):
    fake.write_replies[OUT_IMAGE] = b"\x01"
    assert master.writeProcessData(0, b"\x01\x02", None) == 1
    assert master.writeDigitalOutput(0, True, None) == 1


def test_output_cache_follows_the_master_across_reconnects(master, fake):
    master.writeProcessData(0, b"\x01\x02", None)
    # Another client writes port 1 meanwhile; a reconnect reads it again.
    fake.out_image[34:36] = b"\x99\x88"
    master.disconnect()
    master.connect()
    master.writeProcessData(0, b"\x03\x04", None)
    assert fake.pd_out(1) == b"\x88\x99" and fake.pd_out(0) == b"\x03\x04"


def test_concurrent_output_writers_keep_each_others_changes(master, fake):
    def writer(port):
        for i in range(15):
            master.writeProcessData(port, bytes([port, i]), None)
    threads = [threading.Thread(target=writer, args=(p,)) for p in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert [fake.pd_out(p) for p in range(4)] == [bytes([p, 14]) for p in range(4)]


# ---------------------------------------------------------------------------
# Multi-data

class HostDevice:
    """A host device object on a port, with the process-data conversions."""

    def __init__(self, port):
        self.port = ("127.0.0.41", port)
        self.selected = False

    def _readProcessData(self, data):
        return ("decoded", data)

    def getProcessDataSelection(self):
        return self.selected

    def selectProcessData(self):
        self.selected = True

    def _parseProcessDataOut(self, value):
        return bytes([value, value])


def test_multi_data_read(master, fake):
    fake.devices[2] = Device(pd_in=b"\x33")
    fake.digital_in = 0x20
    caps = master.multiDataCapabilities()
    assert [int(c) for c in caps] == [9, 17, 10, 18, 128]
    coll = []
    _, g = master.prepareMultiData(F.READ_PROCESS_DATA, None, [0, 1])
    coll.append((F.READ_PROCESS_DATA, [], [0, 1]))
    master.prepareMultiData(F.READ_PROCESS_DATA | F.DEVICE, g, HostDevice(2))
    coll.append((F.READ_PROCESS_DATA | F.DEVICE, [], HostDevice(2)))
    master.prepareMultiData(F.READ_DIGITAL_INPUT, g, 2)
    coll.append((F.READ_DIGITAL_INPUT, [], 2))
    assert g == ({0, 1, 2}, set(), {2})
    reads = len(fake.requests_of(IN_IMAGE))
    assert master.readMultiData(coll, g) == {
        "processData": [[bytearray(b"\x01\x02")] * 2, ("decoded", [bytearray(b"\x33")])],
        "digitalInput": [1]}
    assert len(fake.requests_of(IN_IMAGE)) == reads + 1
    with pytest.raises(Ostrel.DriverException, match="Function not supported"):
        master.prepareMultiData(F.READ, None, 0)
    with pytest.raises(NotImplementedError):
        master.readMultiData([(F.PROCESS_DATA, [], 0)], g)


def test_multi_data_write_goes_to_the_ports_the_items_name(master, fake):
    before = [fake.pd_out(p) for p in range(4)]
    items = [(F.WRITE_PROCESS_DATA | F.DEVICE, HostDevice(3)),
             (F.WRITE_PROCESS_DATA | F.DEVICE, HostDevice(1)),
             (F.READ_PROCESS_DATA, 0),
             (F.WRITE_DIGITAL_OUTPUT, 2)]
    g = None
    coll = []
    for func, arg in items:
        _, g = master.prepareMultiData(func, g, arg)
        coll.append((func, [], arg))
    result = master.writeMultiData(coll[:2] + coll[3:], g, {"processData": [7, 9],
                                                            "digitalOutput": True},
                                   MODE.MDW_ERR_FAIL)
    assert result == {"processData": [0, 0], "digitalOutput": 0}
    assert fake.pd_out(3) == b"\x07\x07" and fake.pd_out(1) == b"\x09\x09"
    # Port 0 was only read, port 2 only switched: their process data stand.
    assert fake.pd_out(0) == before[0] and fake.pd_out(2) == before[2]
    assert fake.out_image[0] == 0x20


def test_multi_data_write_modes(master, fake):
    fake.write_replies[OUT_IMAGE] = b"\x01"
    coll = [(F.WRITE_PROCESS_DATA, [], 0)]
    _, g = master.prepareMultiData(F.WRITE_PROCESS_DATA, None, 0)
    assert master.writeMultiData(coll, g, {"processData": b"\x01"}, MODE.MDW_ERR_RETURN) == \
        {"processData": 1}
    with pytest.raises(Ostrel.DriverException, match="refused"):
        master.writeMultiData(coll, g, {"processData": b"\x01"}, MODE.MDW_ERR_FAIL)
    fake.faults = ["silent"] * 10
    assert master.writeMultiData(coll, g, {"processData": b"\x01"}, MODE.MDW_ERR_RETURN) == \
        {"processData": -1}


# ---------------------------------------------------------------------------
# Streaming

def test_streaming_samples_in_software_with_a_callback_that_calls_back(master, fake):
    assert master.getStreamingSpec() == (2147483647, 1, -1, 1)
    assert master.streamProcessDataStartCmd(0) == (-1, 100.0)
    with pytest.raises(Ostrel.NotSupportedError, match="Hardware streaming not available"):
        master.streamProcessDataStartCmd(0, 100, False)
    for call in (lambda: master.parseStreamProcessDataCmd(b"", False),
                 master.streamProcessDataStopCmd):
        with pytest.raises(Ostrel.NotSupportedError):
            call()
    seen = []

    def callback(data):
        # Calls back into the driver, through the communication lock.
        seen.append(master.read(0, 0x40))
    master.streamProcessDataStart(0, sampleTimeMs=20, callback=callback)
    try:
        assert wait_for(lambda: len(seen) >= 3)
    finally:
        master.streamProcessDataStop()
    assert set(seen) == {b"\x00\x2A"}
    assert not master.isStreamingActive()
