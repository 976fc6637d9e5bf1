"""Multi-data collections of the REST master through block parameterisation,
against the fake REST master."""
import json

import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from brevant.base import _Pelvane as pv

F = pb.MultiDataFunc
READ, WRITE, DEV = F.READ, F.WRITE, F.DEVICE
BLOCK = "/iolink/v1/devices/master1port1/blockparametrization?format=byteArray"


class Device:
    """The host object of a device on port 0 with one named variable."""
    port = ("master", 0)

    def _getVarEx(self, name, sub):
        if name != "Temp":
            raise KeyError(name)
        return {"index": 64}, 2

    def _readEx(self, index, sub, data=None):
        return ("decoded", index, sub, bytes(data))

    def _getWriteData(self, index, sub, value, doLog=True):
        return bytes([value, index, sub]), None


def collect(master, *entries):
    coll = None
    for func, *args in entries:
        prep, coll = master.prepareMultiData(func, coll, *args)
        assert prep == []
    return coll


def test_prepare_read_collection(master, fake):
    coll = collect(master, (READ, 0, 24, 0), (READ, 0, 24, 3))
    assert coll == [[(READ, (0, 24, 0)), (READ, (0, 24, 3))],
                    {"direction": "read", "parameters": [
                        {"identifier": {"index": 24}},
                        {"identifier": {"index": 24, "subIndex": 3}}]}]
    assert fake.requests == []


def test_prepare_refusals_keep_collection(master):
    coll = collect(master, (READ, 0, 24, 0))
    before = json.dumps(coll[1])
    for args, match in [((WRITE, coll, 0, 25, 0), "^Mixing methods not allowed$"),
                        ((READ, coll, 1, 25, 0), "^Multi port access not supported$"),
                        ((READ, coll, [0, 1], 25, 0), "^Multi port access not supported$"),
                        ((F.READ | F.WRITE, coll, 0, 25, 0),
                         "^Function not supported for multi data by this master$")]:
        with pytest.raises(Ostrel.DriverException, match=match):
            master.prepareMultiData(*args)
    assert json.dumps(coll[1]) == before and len(coll[0]) == 1
    assert master.prepareMultiData(16, None, [], 1, 0) == ([], None)


def test_read_collection(master, fake):
    fake.ports[0]["params"].update({(24, 0): [1, 2], (24, 3): [3], (64, 2): [9]})
    dev = Device()
    coll = collect(master, (READ, 0, 24, 0), (READ, 0, 24, 3), (READ, 0, 99, 0),
                   (READ | DEV, dev, "Temp", 0))
    result = master.readMultiData([], coll)["variable"]
    assert result[24] == bytearray(b"\x01\x02") and result[(24, 3)] == bytearray(b"\x03")
    assert result["Temp"] == ("decoded", 64, 2, b"\x09")
    err = result[99]
    assert isinstance(err, Ostrel.IOLinkException) and err.code == 0x8011
    assert err.message == str(0x8011)
    assert fake.paths() == [BLOCK]
    assert coll[1]["parameters"][3] == {"identifier": {"index": 64, "subIndex": 2}}


def test_write_collection(master, fake):
    dev = Device()
    coll = collect(master, (WRITE, 0, 24, 0), (WRITE | DEV, dev, "Temp", 0))
    result = master.writeMultiData([], coll, {"variable": {24: b"\x01\x02", "Temp": 7}}, None)
    assert result == {"variable": {24: 0, (64, 2): 0}}
    assert coll[1]["parameters"][0]["content"] == {"value": [1, 2]}
    assert fake.ports[0]["params"][(64, 2)] == [7, 64, 2]
    with pytest.raises(KeyError):
        master.writeMultiData([], coll, {"variable": {24: b"\x01"}}, None)
    assert fake.paths() == [BLOCK]


def test_write_reply_items_and_failures(master, fake):
    coll = collect(master, (WRITE, 0, 24, 0))
    fake.replace(BLOCK, 200, json.dumps([
        {"identifier": {"index": 24}, "result": {"parameterExchangeResult": "WRITE_FAILED",
                                                  "iolinkError": {"code": 0x8023, "text": "x"}}},
        {"identifier": {"index": 5, "subIndex": 1},
         "result": {"parameterExchangeResult": "WRITE_SUCCESS"}}]))
    assert master.writeMultiData([], coll, {"variable": {24: [1]}}, None) == {
        "variable": {24: 0x8023, (5, 1): 0}}
    fake.replace(BLOCK, 200, "[]")
    assert master.writeMultiData([], coll, {"variable": {24: [1]}}, None) == {"variable": {}}
    coll[0][0] = (WRITE, (0, 25, 0))
    with pytest.raises(Ostrel.DriverException, match="^Write index mismatch"):
        master.writeMultiData([], coll, {"variable": {25: [1]}}, None)


def test_direction_checks_and_capabilities(master, fake):
    rd = collect(master, (READ, 0, 24, 0))
    wr = collect(master, (WRITE, 0, 24, 0))
    with pytest.raises(Ostrel.DriverException, match="^Is not a read multi data collection$"):
        master.readMultiData([], wr)
    with pytest.raises(Ostrel.DriverException, match="^Is not a write multi data collection$"):
        master.writeMultiData([], rd, {"variable": {}}, None)
    assert fake.requests == []
    fake.replace(BLOCK, 200, "[]")
    assert master.readMultiData([], rd) == {}
    caps = pb.IoddMasterDriver.MultiDataCapabilities
    assert pv.RestMasterDriver.multiDataCapabilities() == (caps.READ, caps.WRITE)


def test_read_collection_in_the_published_forms(master, fake):
    fake.replace(BLOCK, 200, json.dumps([
        {"identifier": {"index": 24}, "result": {"parameterExchangeResult": "READ_SUCCESS",
                                                 "content": [5, 6]}},
        {"identifier": {"index": 25}, "result": {"parameterExchangeResult": "READ_FAILED",
                                                 "iolinkError": {"code": 0x8011,
                                                                 "message": "Gone"}}}]))
    coll = collect(master, (READ, 0, 24, 0), (READ, 0, 25, 0))
    result = master.readMultiData([], coll)["variable"]
    assert result[24] == bytearray(b"\x05\x06")
    assert isinstance(result[25], Ostrel.IOLinkException) and result[25].message == "Gone"
