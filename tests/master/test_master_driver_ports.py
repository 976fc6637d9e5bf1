"""Port arguments, per-port results, port modes and the per-port caches."""
import pytest

from brevant.base import _PelvaneBase as pb

MD = pb.IoddMasterDriver
Mode, Insp = MD.Mode, MD.InspectionLevel


@pytest.mark.parametrize("ports,data,num,result", [
    (None, None, 4, [0, 1, 2, 3]),
    (None, None, 0, []),
    (None, ["a", "b"], 4, [0, 1]),
    (None, ["a", "b"], 0, [0, 1]),
    (None, ("a", "b"), 4, [0, 1, 2, 3]),
    (2, None, 4, [2]),
    ("3", None, 4, [3]),
    (1.9, None, 4, [1]),
    (-1, None, 4, [3]),
    (-4, None, 4, [0]),
    (-5, None, 4, [-5]),
    (7, None, 4, [7]),
    ((0, -1, 0), None, 4, [0, 3, 0]),
    (range(1, 3), None, 4, [1, 2]),
    ([], None, 4, []),
])
def test_parse_ports(master, ports, data, num, result):
    master.numPorts = num
    passed = list(ports) if isinstance(ports, list) else ports
    assert master._parsePorts(ports, data) == result
    assert passed == ports  # the caller's list is left unchanged


@pytest.mark.parametrize("bad", ["x", [1, None], object()])
def test_parse_ports_refuses_values_without_an_integer_form(master, bad):
    with pytest.raises((ValueError, TypeError)):
        master._parsePorts(bad)


def test_get_ports_by_registration(master, registry):
    assert master._getPorts() == [0, 1, 2, 3]
    assert master._getPorts(True) == [] and master._getPorts(False) == [0, 1, 2, 3]
    registry.ports[master.address] = {2: "drv2", 0: "drv0"}
    assert master._getPorts(True) == [2, 0]
    assert master._getPorts(0) == [1, 3]
    assert master._getPorts(None) == [0, 1, 2, 3]


def test_multi_ports_and_single_port_results(master):
    assert master._isMultiPorts(None) and master._isMultiPorts((0, 1))
    assert not master._isMultiPorts([1]) and not master._isMultiPorts(2)
    master.numPorts = 1
    assert not master._isMultiPorts(None)
    for ports in (2, 2.0, True, Mode.OPERATE):
        assert MD.isSinglePortRet(["x"], ports) is True
    for ret, ports in ((["x"], [2]), (["x"], None), (["x"], "2"), (["x", "y"], 2)):
        assert MD.isSinglePortRet(ret, ports) is False


def test_multi_data_port(master):
    F = pb.MultiDataFunc

    class Device:
        port = ("127.0.0.9", 1)

    dev = Device()
    assert MD._getMultiDataPort(F.READ, (3, 2, 0)) == (3, None)
    assert MD._getMultiDataPort(F.READ + F.DEVICE, (dev, 2, 0)) == ([1], dev)
    with pytest.raises(IndexError):
        MD._getMultiDataPort(F.READ, ())


def configs(master):
    return [c[1] for c in master.calls if c[0] == "setPortConfig"]


def test_set_port_modes_all_ports_last_one_checked(master):
    master.setPortModes(None, Mode.OPERATE)
    calls = configs(master)
    assert [(c["port"], c["lastPort"]) for c in calls] == [(0, False), (1, False), (2, False),
                                                           (3, True)]
    assert all(c["pinCQ"] is Mode.OPERATE and c["pinDIO"] is None and c["inBytes"] == 32
               and c["outBytes"] == 32 and c["dsCfg"] is MD.DataStorageCfg.DISABLED
               and c["iolVer"] is MD.IolVersion.IOL_11 and c["inspLevel"] is Insp.NO_CHECK
               and c["vid"] == 0 and c["did"] == 0 and c["noLock"] is False
               and c["check"] is True for c in calls)


@pytest.mark.parametrize("ports,expected", [
    (2, [(2, True)]), ([3, 1], [(3, False), (1, True)]), (-1, [(3, True)]),
])
def test_set_port_modes_selection(master, ports, expected):
    master.setPortModes(ports, Mode.INACTIVE)
    assert [(c["port"], c["lastPort"]) for c in configs(master)] == expected


def test_set_port_modes_byte_counts_by_keyword(master):
    master.setPortModes(0, Mode.OPERATE, inBytes=8, outBytes=2, vid=5, did=7,
                        inspLevel=Insp.IDENTICAL)
    (call,) = configs(master)
    assert (call["inBytes"], call["outBytes"], call["vid"], call["did"],
            call["inspLevel"]) == (8, 2, 5, 7, Insp.IDENTICAL)


def test_set_port_modes_empty_selection_configures_nothing(master):
    assert master.setPortModes([], Mode.OPERATE) is None
    master.setNumPorts(0)  # not connected yet: no ports known
    assert master.setPortModes(None, Mode.OPERATE) is None
    assert configs(master) == []


def test_set_port_modes_stops_at_first_failure(master):
    def fail_on_port_2(port, *args, **kwargs):
        master.calls.append(("setPortConfig", {"port": port}))
        if port == 2:
            raise RuntimeError("port 2 refused")

    master.setPortConfig = fail_on_port_2
    with pytest.raises(RuntimeError):
        master.setPortModes(None, Mode.OPERATE)
    assert [c["port"] for c in configs(master)] == [0, 1, 2]


def test_get_port_modes_list_or_single(master):
    master.modes = [Mode.OPERATE, Mode.INACTIVE, Mode.SIO_INPUT, Mode.PREOPERATE]
    assert master.getPortModes() == master.modes
    assert master.getPortModes(2) is Mode.SIO_INPUT
    assert master.getPortModes([2]) == [Mode.SIO_INPUT]
    # Every collection gives a list, not the first port's mode alone.
    assert master.getPortModes((1, 2)) == [Mode.INACTIVE, Mode.SIO_INPUT]
    assert master.getPortModes(range(3, 4)) == [Mode.PREOPERATE]
    assert master.getPortModes(()) == []
    assert master._portModes == [None] * 4  # caches untouched


@pytest.mark.parametrize("getter,cache,value", [
    ("getCachedPortMode", "_portModes", Mode.OPERATE),
    ("getCachedDioMode", "_dioModes", MD.DioMode.INPUT),
    ("getCachedInspectionLevel", "_inspLevels", (5, 7)),
])
def test_cached_getters(master, getter, cache, value):
    getattr(master, cache)[1] = value
    assert getattr(master, getter)(1) == value
    assert ("getPortConfig", 1) not in master.calls
    getattr(master, cache)[1] = None
    assert getattr(master, getter)(1) is None  # the family filled nothing
    assert master.calls.count(("getPortConfig", 1)) == 1
    master.configs[1] = dict(modeCQ=Mode.OPERATE, modeDIO=MD.DioMode.INPUT,
                             inspLevel=Insp.IDENTICAL, vid=5, did=7)
    assert getattr(master, getter)(1) == value
    with pytest.raises(IndexError):
        getattr(master, getter)(4)


def test_cached_getter_docstrings():
    assert MD.getCachedPortMode.__doc__ == "Get cached port mode (pin 4)"
    assert MD.getCachedDioMode.__doc__ == "Get cached DIO mode (pin 2)"
    assert MD.getCachedInspectionLevel.__doc__ == "Get cached inspection level (vid, did)."
    assert MD.setPortModes.__doc__.startswith("Set port(s) mode.")


@pytest.mark.parametrize("level,vid,did,entry", [
    (Insp.NO_CHECK, 5, 7, ()), (0, 5, 7, ()), (Insp.IDENTICAL, 5, 7, (5, 7)),
    (Insp.IDENTICAL, None, 7, "old"), (None, 5, 7, "old"), (Insp.COMPATIBLE, 5, None, "old"),
])
def test_set_cached_insp_level(master, level, vid, did, entry):
    master._inspLevels[2] = "old"
    assert master._setCachedInspLevel(2, level, vid, did) is None
    assert master._inspLevels[2] == entry


def test_has_iolink(master):
    master._portModes[0] = Mode.OPERATE
    assert master.hasIolink(0) == -1  # not connected
    master._connected = True
    for mode, state in ((Mode.OPERATE_FALLBACK, 2), (Mode.SIO_INPUT, 0), (Mode.PREOPERATE, 1)):
        master._portModes[0] = mode
        assert master.hasIolink(0) == state
    master.modes[1] = Mode.PREOPERATE
    assert master.hasIolink(1) == 1 and master._portModes[1] is None
    with pytest.raises(IndexError):
        master.hasIolink(9)
