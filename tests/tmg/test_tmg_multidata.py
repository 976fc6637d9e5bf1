"""Multi-data collections of TMG masters: process data and digital I/O of
several ports and devices served with one exchange per direction."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb

H = bytes.fromhex
F = pb.MultiDataFunc
Caps = pb.IoddMasterDriver.MultiDataCapabilities

# 4 ports: C/Q channels 0..3, then pin 2 of ports 0..3 (channels 4..7).
PD_IN = [H("1122"), H("00"), H("33"), H("4455"), H("01"), b"", H("00"), H("07")]


class PdDevice:
    """A host device object: its port on the master and its process-data
    layout (one big-endian 16-bit value)."""

    def __init__(self, port, selected=True):
        self.port = ("127.0.0.21", port)
        self.selected = selected
        self.calls = []

    def _readProcessData(self, data):
        self.calls.append(("read", data))
        return {"value": int.from_bytes(data[0], "big")}

    def getProcessDataSelection(self):
        self.calls.append(("getSelection",))
        return self.selected

    def selectProcessData(self):
        self.calls.append(("select",))
        self.selected = True

    def _parseProcessDataOut(self, value):
        self.calls.append(("parse", value))
        return value.to_bytes(2, "big")


@pytest.fixture
def master(tmg_pd):
    tmg_pd.peer.pdIn[:] = PD_IN
    return tmg_pd


def prepare(master, *items):
    """Prepares every (func, *args) item; returns the collection and the global one."""
    coll, glob = [], None
    for func, *args in items:
        prepared, glob = master.prepareMultiData(func, glob, *args)
        assert prepared == []
        coll.append((func, prepared, *args))
    return coll, glob


def test_capabilities_on_the_class():
    assert pv.TmgMasterDriver.multiDataCapabilities() == (
        Caps.READ_PROCESSDATA, Caps.READ_DIGITAL_INPUT, Caps.WRITE_PROCESSDATA,
        Caps.WRITE_DIGITAL_OUTPUT, Caps.MULTI_PORT)


def test_prepare_fills_the_port_sets(master):
    prepared, glob = master.prepareMultiData(F.READ_PROCESS_DATA, None, 2)
    assert prepared == [] and glob == ({2}, set(), set())
    dev = PdDevice(1)
    _, again = master.prepareMultiData(F.READ_DIGITAL_INPUT + F.DEVICE, glob, dev)
    assert again is glob and glob == ({2}, set(), {1})
    master.prepareMultiData(F.WRITE_DIGITAL_OUTPUT, glob, [1, -1])
    master.prepareMultiData(F.WRITE_PROCESS_DATA, glob, None)
    assert glob == ({0, 1, 2, 3}, set(), {1, 3})
    assert master.peer.requests == []


@pytest.mark.parametrize("func", [F.MASTER, F.READ, F.WRITE, F.DEVICE + F.READ])
def test_prepare_refuses_functions_without_process_data_or_dio(master, func):
    glob = (set(), set(), set())
    with pytest.raises(Ostrel.DriverException,
                       match="^Function not supported for multi data by this master$") as err:
        master.prepareMultiData(func, glob, 0)
    assert err.value.code == -1
    assert glob == (set(), set(), set())


def test_read_one_entry_of_two_ports_and_two_entries(master, stats):
    coll, glob = prepare(master, (F.READ_PROCESS_DATA, [0, 1]))
    assert master.readMultiData(coll, glob) == {"processData": [PD_IN[0], PD_IN[1]]}
    coll, glob = prepare(master, (F.READ_PROCESS_DATA, 0), (F.READ_PROCESS_DATA, 1))
    assert master.readMultiData(coll, glob) == {"processData": [[PD_IN[0]], [PD_IN[1]]]}
    # The prepared collection serves again and again, one telegram each time.
    assert master.readMultiData(coll, glob) == {"processData": [[PD_IN[0]], [PD_IN[1]]]}
    assert master.peer.requests == [H("0500020AFF")] * 3
    # Each read: the exchange's time and the read's own.
    assert len(stats.devices[-1].sendReceiveDuration.samples) == 6


def test_read_digital_inputs_only_still_reads_process_data_once(master):
    coll, glob = prepare(master, (F.READ_DIGITAL_INPUT, [0, 1, 2, 3]), (F.READ_DIGITAL_INPUT, 3))
    assert master.readMultiData(coll, glob) == {"digitalInput": [[True, False, False, True], [True]]}
    assert master.peer.requests == [H("0500020AFF")]


def test_read_device_entries_raw_and_decoded(master):
    raw, named = PdDevice(3), PdDevice(0)
    coll, glob = prepare(master, (F.READ_PROCESS_DATA + F.DEVICE + F.RAW, raw),
                         (F.READ_DIGITAL_INPUT + F.DEVICE + F.RAW, raw),
                         (F.READ_PROCESS_DATA + F.DEVICE, named))
    assert master.readMultiData(coll, glob) == {
        "processData": [[PD_IN[3]], {"value": 0x1122}], "digitalInput": [True]}
    assert raw.calls == [] and named.calls == [("read", [PD_IN[0]])]


def test_read_all_pd_in_by_port_set(master, stats):
    stat = master._getStat(-1)
    res = master.readAllPDin(stat, ({1, 3}, set(), {2}))
    assert res == [[None, PD_IN[1], None, PD_IN[3]], [], [None, None, False]]
    res = master.readAllPDin(None, [{0}, {0, 1}])
    assert res == [[PD_IN[0]], [True, False], None]
    # The exchanges record their time; the read adds its own where it was
    # given the record.
    assert len(stat.sendReceiveDuration.samples) == 3
    # A port the master does not have (its index would be another port's pin 2).
    for sets in [({5},), (set(), set(), {4}), ({-1},)]:
        with pytest.raises(Ostrel.DriverException, match="No process data for port"):
            master.readAllPDin(None, sets)


def test_wrong_functions_in_a_collection(master):
    coll, glob = prepare(master, (F.READ_PROCESS_DATA, 0), (F.WRITE_PROCESS_DATA, 1))
    with pytest.raises(Ostrel.NotImplementedYet, match="^Not implemented yet$"):
        master.readMultiData(coll, glob)
    assert len(master.peer.requests) == 1      # raised after its one read
    with pytest.raises(Ostrel.NotImplementedYet):
        master.writeMultiData(coll, glob, {"processData": [H("01")]},
                              pb.IoddMasterDriver.MultiDataWriteMode.MDW_ERR_FAIL)
    assert len(master.peer.requests) == 1      # nothing written
    both = [(F.PROCESS_DATA + F.DIGITAL_IO + F.READ, [], 0)]
    with pytest.raises(Ostrel.NotImplementedYet):
        master.readMultiData(both, glob)


def test_write_process_data_of_two_ports(master, stats):
    coll, glob = prepare(master, (F.WRITE_PROCESS_DATA, [0, 2]))
    assert master.writeMultiData(coll, glob, {"processData": [H("AA"), H("BBCC")]}, 0) == \
        {"processData": 0}
    assert master.peer.requests == [H("1000020BFF") + H("01AA" "00" "02BBCC" "00") + H("00") * 4]
    assert len(stats.devices[-1].sendReceiveDuration.samples) == 1


def test_write_digital_outputs_and_single_value(master):
    coll, glob = prepare(master, (F.WRITE_DIGITAL_OUTPUT, 1), (F.WRITE_DIGITAL_OUTPUT, 3),
                         (F.WRITE_PROCESS_DATA, 2))
    res = master.writeMultiData(coll, glob, {"processData": H("5566"), "digitalOutput": [1, 0]},
                                pb.IoddMasterDriver.MultiDataWriteMode.MDW_ERR_RETURN)
    assert res == {"digitalOutput": [0, 0], "processData": 0}
    assert list(res) == ["digitalOutput", "processData"]
    assert master.peer.requests == [
        H("1100020BFF") + H("00" "00" "025566" "00") + H("00" "0101" "00" "0100")]


def test_write_device_entries(master):
    unselected, selected, raw = PdDevice(0, selected=False), PdDevice(1), PdDevice(3)
    coll, glob = prepare(master, (F.WRITE_PROCESS_DATA + F.DEVICE, unselected),
                         (F.WRITE_PROCESS_DATA + F.DEVICE, selected),
                         (F.WRITE_PROCESS_DATA + F.DEVICE + F.RAW, raw))
    values = {"processData": [0x0102, 0x0304, H("09")]}
    assert master.writeMultiData(coll, glob, values, 1) == {"processData": [0, 0, 0]}
    assert unselected.calls == [("getSelection",), ("select",), ("parse", 0x0102)]
    assert selected.calls == [("getSelection",), ("parse", 0x0304)]
    assert raw.calls == []
    assert master.peer.pdOut[:4] == [H("0102"), H("0304"), b"", H("09")]
    # The caller's values are not converted in place: writing them again gives the same.
    assert values == {"processData": [0x0102, 0x0304, H("09")]}
    master.writeMultiData(coll, glob, values, 1)
    assert master.peer.requests[0] == master.peer.requests[1]


def test_collections_that_were_not_prepared(master):
    with pytest.raises(Ostrel.DriverException, match="not been prepared"):
        master.readMultiData([], None)
    with pytest.raises(Ostrel.DriverException, match="not been prepared"):
        master.writeMultiData([], None, {}, 0)
    coll, glob = prepare(master, (F.READ_PROCESS_DATA, 1))
    coll.append((F.READ_PROCESS_DATA, [], 2))
    with pytest.raises(Ostrel.DriverException, match="Port 2 is not in the prepared"):
        master.readMultiData(coll, glob)
    dev = PdDevice(2)
    coll, glob = prepare(master, (F.WRITE_PROCESS_DATA + F.DEVICE, dev))
    with pytest.raises(Ostrel.DriverException, match="No process data value"):
        master.writeMultiData(coll, glob, {}, 0)
    assert master.peer.requests == [H("0500020AFF")]


def test_prepare_passes_the_items_arguments_as_one_tuple(master):
    dev = PdDevice(1)
    _, glob = master.prepareMultiData(F.READ_PROCESS_DATA + F.DEVICE, None, dev, "x", 3)
    assert glob == ({1}, set(), set())
    with pytest.raises(TypeError):
        master.prepareMultiData(F.READ_PROCESS_DATA)
    with pytest.raises(Ostrel.DriverException, match="without arguments"):
        master.prepareMultiData(F.READ_PROCESS_DATA, None)
