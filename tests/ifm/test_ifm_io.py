"""Parameters, device identification, process data, digital I/O, multi-data and
data storage of an ifm master, against the fake ifm master."""
import base64
import json
import re
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb

M = pb.IoddMasterDriver
F = pb.MultiDataFunc
D1 = "/iolinkmaster/port[1]/iolinkdevice/"
D2 = "/iolinkmaster/port[2]/iolinkdevice/"


def data_of(fake, adr):
    return [r.get("data") for r in fake.requests if r["adr"] == adr]


# ---------------------------------------------------------------------------
# ISDU


def test_isdu_read_and_write(master, fake):
    fake.params[(1, 16, 0)] = b"AB"
    fake.params[(1, 17, 0)] = b""
    assert master.read(0, 16) == b"AB" and master.read(0, 17) == b""
    assert master.write(1, 2, 0, b"\x05") == 0
    assert master.write(0, 3, 1, b"") == 0
    assert data_of(fake, D1 + "iolreadacyclic") == [{"index": 16, "subindex": 0},
                                                   {"index": 17, "subindex": 0}]
    assert data_of(fake, D2 + "iolwriteacyclic") == [{"index": 2, "subindex": 0, "value": "05"}]
    assert data_of(fake, D1 + "iolwriteacyclic") == [{"index": 3, "subindex": 1, "value": ""}]
    assert fake.params[(2, 2, 0)] == b"\x05"


def test_isdu_errors(master, fake, logger):
    with pytest.raises(Ostrel.IOLinkException) as info:
        master.read(0, 99, iodd=Ostrel.CommonDriverManager.iodd)
    assert "Index not available" in str(info.value)
    fake.codes[D1.lstrip("/") + "iolwriteacyclic"] = (531, {"error": "8011"})
    with pytest.raises(Ostrel.IOLinkException):
        master.write(0, 2, 0, b"\x01")
    fake.codes[D1.lstrip("/") + "iolwriteacyclic"] = 503
    assert master.write(0, 2, 0, b"\x01") == 503
    fake.codes[D1.lstrip("/") + "iolreadacyclic"] = 404
    with pytest.raises(Ostrel.RequestException) as info:
        master.read(0, 16)
    assert info.value.code == 404
    fake.codes[D1.lstrip("/") + "iolreadacyclic"] = (200, {"data": {"value": "xyz"}})
    with pytest.raises(Ostrel.CommException, match="hexadecimal"):
        master.read(0, 16)


def test_isdu_read_charges_the_given_statistics(master, fake):
    fake.params[(1, 16, 0)] = b"A"
    own = []
    stat = types.SimpleNamespace(receiveDuration=types.SimpleNamespace(add=own.append))
    master.read(0, 16, stat=stat)
    assert len(own) == 1 and own[0] >= 0


# ---------------------------------------------------------------------------
# Device identification


@pytest.fixture
def ident(master, fake, monkeypatch):
    iodd = Ostrel.CommonDriverManager.iodd
    known = {16: {"name": "vendor"}, 17: {"name": "vt"}, 18: {"name": "pn"},
             21: {"name": "sn"}, 22: {"name": "hw"}}
    monkeypatch.setattr(iodd, "_getIndexVar", known.get, raising=False)
    for i, v in ((16, b"if\0\0"), (17, b"vt"), (18, b"AL"), (21, b"S1"), (22, b"HW")):
        fake.params[(1, i, 0)] = v
    return fake


def test_device_info(master, ident):
    assert master.getDeviceInfo(0) == {"vendorName": "if", "vendorText": "vt",
                                       "productName": "AL", "serialNumber": "S1",
                                       "hardwareRevision": "HW"}
    reads = [d["index"] for d in data_of(ident, D1 + "iolreadacyclic")]
    assert reads == [16, 17, 18, 21, 22]
    assert master.getDeviceInfo([0], identIndexes=16) == [{"vendorName": "if"}]
    assert len(master.getDeviceInfo()) == 4


def test_device_info_failures(master, ident, logger):
    del ident.params[(1, 21, 0)]
    ident.params[(1, 22, 0)] = b"\xff\xfe"
    info = master.getDeviceInfo(0)
    assert info["serialNumber"] is None and info["hardwareRevision"] is None
    assert any("read device info index 21" in t for t in logger.of("debug"))
    del ident.params[(1, 18, 0)]
    assert master.getDeviceInfo(0) == {"vendorName": "if", "vendorText": "vt"}
    del ident.params[(1, 16, 0)]
    assert master.getDeviceInfo(0) == {}
    ident.values["iolinkmaster/port[2]/mode"] = 1
    ident.clear()
    assert master.getDeviceInfo(1) == {}
    assert ident.adrs() == ["/iolinkmaster/port[2]/mode/getdata"]


# ---------------------------------------------------------------------------
# Process data and digital I/O


def test_process_data_in_and_out(master, fake):
    assert master.readProcessData(0, None) == bytearray(b"\x0a\x1b")
    assert master.readProcessData([3], None) == [bytearray(b"\x0a\x1b")]
    fake.values["iolinkmaster/port[2]/iolinkdevice/pdin"] = ""
    master._portModes[2] = M.Mode.INACTIVE
    assert master.readProcessData(None, None) == [bytearray(b"\x0a\x1b"), bytearray(),
                                                  bytearray(), bytearray(b"\x0a\x1b")]
    assert master.writeProcessData(0, b"\x01\x02", None) == 0
    assert fake.values["iolinkmaster/port[1]/iolinkdevice/pdout"] == "0102"
    assert master.getWriteProcessData(0, None) == bytearray(b"\x01\x02")
    assert master.writeProcessData([0, 2, 3], [b"\xaa", b"\xbb", b"\xcc"], None) == [0, 503, 0]
    assert fake.values["iolinkmaster/port[4]/iolinkdevice/pdout"] == "cc"
    assert master.writeProcessData(None, [b"\x05"], None) == [0]
    fake.values["iolinkmaster/port[1]/iolinkdevice/pdin"] = "ffff"
    assert master.transferProcessData(0, b"\x09", None) == bytearray(b"\xff\xff")
    assert fake.values["iolinkmaster/port[1]/iolinkdevice/pdout"] == "09"


def test_process_data_failures(master, fake):
    fake.codes["iolinkmaster/port[2]/iolinkdevice/pdin/getdata"] = 503
    assert master.readProcessData([0, 1], None) == [bytearray(b"\x0a\x1b"), None]
    with pytest.raises(Ostrel.RequestException):
        master.readProcessData(1, None)
    fake.codes["iolinkmaster/port[2]/iolinkdevice/pdout/setdata"] = 503
    with pytest.raises(Ostrel.RequestException):
        master.writeProcessData([0, 1, 2], b"\x07", None)
    assert fake.values["iolinkmaster/port[1]/iolinkdevice/pdout"] == "07"
    assert fake.values["iolinkmaster/port[3]/iolinkdevice/pdout"] == "0000"


def test_digital_io(master, fake):
    fake.values["iolinkmaster/port[1]/pin2in"] = 1
    fake.values["iolinkmaster/port[1]/iolinkdevice/pdin"] = "8001"
    assert master.readDigitalInput(0, None) == 1
    assert master.readSioInput(0, None) == 128
    master.writeDigitalOutput(None, [1, 0], None)
    assert fake.values["iolinkmaster/port[1]/pin2out"] == 1
    assert fake.values["iolinkmaster/port[2]/pin2out"] == 0
    master.writeDigitalOutput([0, 1, 2], [1], None)
    assert [fake.values[f"iolinkmaster/port[{n}]/pin2out"] for n in (1, 2, 3)] == [1, 1, 1]
    assert master.getWriteDigitalOutput([0], None) == [1]
    master.writeSioOutput(0, True, None)
    assert fake.values["iolinkmaster/port[1]/iolinkdevice/pdout"] == "01"
    master.writeSioOutput(0, 255, None)
    assert master.getWriteSioOutput(0, None) == 255
    fake.clear()
    with pytest.raises(OverflowError):
        master.writeSioOutput(0, 256, None)
    assert fake.requests == []
    fake.codes["iolinkmaster/port[2]/iolinkdevice/pdin/getdata"] = 503
    assert master.readSioInput([0, 1], None) == [128, None]
    with pytest.raises(Ostrel.RequestException):
        master.readSioInput(1, None)
    fake.values["iolinkmaster/port[1]/iolinkdevice/pdin"] = ""
    with pytest.raises(Ostrel.CommException, match="no process data"):
        master.readSioInput(0, None)


# ---------------------------------------------------------------------------
# Multi-data


def test_multi_data(master, fake):
    g = object()
    adrs, same = master.prepareMultiData(F.READ_PROCESS_DATA, g, [0, 2])
    assert same is g and adrs == [D1 + "pdin", "/iolinkmaster/port[3]/iolinkdevice/pdin"]
    assert master.prepareMultiData(F.READ_PROCESS_DATA | F.RAW, g, [0, 2])[0] == adrs
    assert master.prepareMultiData(F.READ_DIGITAL_INPUT, g, 1)[0] == ["/iolinkmaster/port[2]/pin2in"]
    with pytest.raises(Ostrel.DriverException, match="Function not supported for multi data"):
        master.prepareMultiData(F.WRITE_PROCESS_DATA, g, 0)

    class Dev:
        port = (master.address, 1)

        def _readProcessData(self, data):
            return ("decoded", bytes(data))

    pd = master.prepareMultiData(F.READ_PROCESS_DATA, g, [0, 1])[0]
    di = master.prepareMultiData(F.READ_DIGITAL_INPUT, g, 0)[0]
    dev = master.prepareMultiData(F.READ_PROCESS_DATA | F.DEVICE, g, Dev())[0]
    fake.values["iolinkmaster/port[1]/pin2in"] = 1
    fake.clear()
    got = master.readMultiData([(F.READ_PROCESS_DATA, pd, [0, 1]),
                                (F.READ_DIGITAL_INPUT, di, 0),
                                (F.READ_PROCESS_DATA | F.DEVICE, dev, Dev())], g)
    assert got == {"processData": [bytearray(b"\x0a\x1b"), bytearray(b"\x0a\x1b"),
                                   ("decoded", b"\x0a\x1b")],
                   "digitalInput": 1}
    assert len(fake.requests) == 1 and len(fake.requests[0]["data"]["datatosend"]) == 4
    assert master.readMultiData([(F.READ_PROCESS_DATA, pd[:1], 0)], g) == {
        "processData": bytearray(b"\x0a\x1b")}
    fake.item_codes["iolinkmaster/port[2]/iolinkdevice/pdin"] = 503
    with pytest.raises(Ostrel.DriverException,
                       match=re.escape(f"Failed to read {D2}pdin: Service Unavailable")):
        master.readMultiData([(F.READ_PROCESS_DATA, pd, [0, 1])], g)


# ---------------------------------------------------------------------------
# Data storage


CONTENT = (0x136, 0x4D3, 0x0A0B0C0D, [(0x40, 0), (0x41, 0), (0x42, 0)],
           {0x40: {0: bytes(200)}, 0x41: {0: b"\x01" * 200}, 0x42: {0: b"\x02" * 180}}, None)


def test_data_storage_download_and_upload(master, fake, clock):
    image = pv.TmgMasterDriver._genDataStorageData(*CONTENT)
    assert 512 < len(image) < 768
    master.setDataStorage(1, *CONTENT)
    starts = data_of(fake, "/iolinkmaster/port[2]/datastorage/start_stream_set")
    pieces = data_of(fake, "/iolinkmaster/port[2]/datastorage/stream_set")
    assert starts == [{"size": len(image)}]
    assert [base64.b64decode(p["value"]) for p in pieces] == [image[:256], image[256:512],
                                                             image[512:]]
    assert clock.slept == [1.0, 0.01, 0.01, 0.01]
    assert fake.ds[2] == image
    fake.clear()
    assert master.getDataStorage(1) == CONTENT[:5] + (None,)
    assert data_of(fake, "/iolinkmaster/port[2]/datastorage/getblobdata") == [
        {"pos": 0, "length": 256}, {"pos": 256, "length": 256},
        {"pos": 512, "length": len(image) - 512}]
    assert master.baseDrv._eventCheckDisabled[master.address] == 0


def test_data_storage_edge_cases(master, fake, clock):
    assert master.getDataStorage(0) == (0, 0, 0, [], {}, 0)
    fake.codes["iolinkmaster/port[1]/datastorage/size/getdata"] = 503
    assert master.getDataStorage(0) == (0, 0, 0, [], {}, 0)
    fake.ds[1] = bytes(512)
    del fake.codes["iolinkmaster/port[1]/datastorage/size/getdata"]
    fake.codes["iolinkmaster/port[1]/datastorage/chunksize/getdata"] = 404
    with pytest.raises(Ostrel.NotSupportedError,
                       match=f"at {master.address}: ifm AL1350, fw AL1x5x_cn_if_v3.1.35$"):
        master.getDataStorage(0)
    with pytest.raises(Ostrel.NotSupportedError):
        master.setDataStorage(0, *CONTENT)
    assert master.baseDrv._eventCheckDisabled[master.address] == 0
    assert not master._commThreadLock.locked()
    del fake.codes["iolinkmaster/port[1]/datastorage/chunksize/getdata"]
    fake.chunk = 0
    with pytest.raises(Ostrel.CommException, match="chunk size"):
        master.getDataStorage(0)
    fake.chunk = 256
    fake.codes["iolinkmaster/port[1]/datastorage/getblobdata"] = 500
    with pytest.raises(Ostrel.RequestException):
        master.getDataStorage(0)
    assert master.baseDrv._eventCheckDisabled[master.address] == 0
    assert len(data_of(fake, "/iolinkmaster/port[1]/datastorage/getblobdata")) == 1


DS1 = "iolinkmaster/port[1]/datastorage/"
LARGEST = 2**63 - 1


def state(fake, master, element, value):
    """The fake master states `value` for a data-storage element."""
    fake.raw[DS1 + element + "/getdata"] = json.dumps(
        {"cid": master.baseDrv._cid, "code": 200, "data": {"value": value}})


@pytest.mark.parametrize("chunk, size, text", [
    (2, LARGEST, "data storage size out of range (0 to 4096): 9223372036854775807"),
    (1, 10**9, "data storage size out of range (0 to 4096): 1000000000"),
    (256, -1, "data storage size out of range (0 to 4096): -1"),
    (0, 600, f"chunk size out of range (1 to {LARGEST}): 0"),
    (-5, 600, f"chunk size out of range (1 to {LARGEST}): -5"),
    (2**64, 600, f"chunk size out of range (1 to {LARGEST}): 18446744073709551616"),
])
def test_data_storage_sizes_no_image_can_have_are_refused(master, fake, chunk, size, text):
    state(fake, master, "chunksize", chunk)
    state(fake, master, "size", size)
    fake.codes[DS1 + "getblobdata"] = 500      # a piece asked for would fail otherwise
    with pytest.raises(Ostrel.CommException, match=re.escape(text) + "$"):
        master._readDataStorage(0)
    assert data_of(fake, "/" + DS1 + "getblobdata") == []


def test_the_largest_image_in_a_chunk_of_any_size(master, fake):
    fake.ds[1] = bytes(range(256)) * 16
    state(fake, master, "chunksize", LARGEST)
    assert master._readDataStorage(0) == (1, {0: fake.ds[1]})
    assert data_of(fake, "/" + DS1 + "getblobdata") == [{"pos": 0, "length": 4096}]


def test_data_storage_command(master, fake):
    assert master.dataStorageCommand(1, M.DataStorageCmd.UPLOAD) is None
    assert data_of(fake, D2 + "iolwriteacyclic") == [{"index": 2, "subindex": 0, "value": "05"}]
    with pytest.raises(Ostrel.NotSupportedError,
                       match="^Data Storage command not supported by ifm masters$"):
        master.dataStorageCommand(1, M.DataStorageCmd.CLEAR)
    # A refused upload is reported, not taken for done.
    fake.codes[D2.lstrip("/") + "iolwriteacyclic"] = 503
    with pytest.raises(Ostrel.RequestException) as info:
        master.dataStorageCommand(1, 1)
    assert info.value.code == 503
