"""Port activation: the modes "off", "auto", "once" and "on", the poll of the
ports, the switch-off of ports without a device, the malfunction check and the
process-data output length from page 1."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_common_master import FakeFamily

MD = pb.IoddMasterDriver
Mode, DsCfg = MD.Mode, MD.DataStorageCfg
ADDR = "127.0.0.9"
POLL = 0.333


@pytest.fixture
def pages(monkeypatch):
    """Page-1 decoding as the device driver gives it: byte 6 is taken as the
    process-data output length."""
    seen = []

    def parse(page, subIdx=0):
        seen.append(bytes(page))
        return ({"Vendor ID": 1}, 2, page[6], 10.0)

    monkeypatch.setattr(pb.Pelvane, "parseDirectParameterPage", staticmethod(parse),
                        raising=False)
    return seen


def configured(family):
    return [(c["port"], c["pinCQ"]) for c in family.configs()]


def test_defaults_activate_a_fresh_master_once(family, clock, logger):
    family.devices = {0: 0, 2: 0}
    assert family._activatePortsEx() == [0, 2]
    # "auto" on a master running no port: modes read, then every port set up
    # with the defaults, checked, polled; the ports without a device go off.
    assert family.names("getPortMode")[:4] == ["getPortMode"] * 4
    cfgs = family.configs()
    assert [(c["port"], c["pinCQ"], c["dsCfg"], c["lastPort"]) for c in cfgs[:4]] == \
        [(p, Mode.OPERATE, DsCfg.DISABLED, False) for p in range(4)]
    checks = [c[1] for c in family.calls if c[0] == "_checkAndReactivateIolinkMode"]
    assert checks == [dict(port=p, portMode=Mode.OPERATE, dsCfg=DsCfg.DISABLED, outBytes=32,
                           checkConn=False, noLock=False) for p in range(4)]
    off = [c for c in family.calls if c[0] == "setPortConfig"][4:]
    assert [c[1]["port"] for c in off] == [1, 3]
    assert all(c[1] == dict(port=c[1]["port"], pinCQ=Mode.INACTIVE, pinDIO=None, inBytes=32,
                            outBytes=32, dsCfg=None, iolVer=None, inspLevel=None, vid=None,
                            did=None, lastPort=False, noLock=False, check=True) for c in off)
    assert family._portsActivated == [True] * 4
    assert family._portModes == [Mode.OPERATE, Mode.INACTIVE, Mode.OPERATE, Mode.INACTIVE]
    # Seven polls without a reactivation, 0.7 s after configuring and after switching off.
    assert family.activeCalls == {1: 7, 3: 7, 0: 1, 2: 1}
    assert clock.sleeps == [0.7] + [POLL] * 6 + [0.7]
    assert [c[1] for c in family.calls if c[0] == "read"] == [0, 2]
    assert logger.lines == [("debug", ADDR + ": activate ports"),
                            ("debug", ADDR + ": check actual mode"),
                            ("debug", ADDR + ": check ports"),
                            ("debug", ADDR + ": deactivate ports"),
                            ("debug", ADDR + ": read page1 and setup ports")]


@pytest.mark.parametrize("mode", ["off", "OFF", "Off"])
def test_off_reports_cached_modes_and_touches_nothing(family, clock, registry, mode):
    family._portModes = [Mode.OPERATE, Mode.PREOPERATE, Mode.OPERATE_FALLBACK, None]
    assert family._activatePortsEx(None, {"activatePorts": mode}) == [0, 1]
    assert family._activatePortsEx([2, 1, 0], {"activatePorts": mode}) == [0, 1]
    assert family._activatePortsEx(1, {"activatePorts": mode}) == [1]
    registry.ports[ADDR] = {1: "drv", 2: "drv"}
    assert family._activatePortsEx(None, {"activatePorts": mode, "onlyConnected": True}) == [1]
    assert family._activatePortsEx(None, {"activatePorts": mode, "onlyConnected": 0}) == [0]
    assert family.calls == [] and clock.sleeps == []


def test_auto_leaves_a_master_with_a_done_port_alone(family, clock):
    family._portsActivated[0] = True
    family._portModes = [Mode.INACTIVE, Mode.OPERATE, None, Mode.PREOPERATE]
    assert family._activatePortsEx([3, 0, 1]) == [1, 3]
    assert family.calls == [] and clock.sleeps == []


def test_auto_on_a_master_that_runs_a_port_only_reads_modes(family, clock):
    family._portsActivated[1] = True      # done, but a DIO port: does not count
    family._dioPorts.append(1)
    family.hw = [Mode.INACTIVE, Mode.SIO_INPUT, Mode.PREOPERATE, Mode.OPERATE]
    assert family._activatePortsEx([0, 1, 2], None, "auto", True) == [2]
    assert family.calls == [("getPortMode", p, True) for p in range(4)]
    assert family._portsActivated == [False, False, True, True]
    assert clock.sleeps == []


def test_auto_on_a_silent_master_runs_once_over_every_port(family):
    family._dioPorts.append(3)
    family.devices = {0: 0, 2: 0}
    # Only port 2 was asked for, yet every non-DIO port is set up.
    assert family._activatePortsEx(2) == [2]
    assert configured(family)[:3] == [(0, Mode.OPERATE), (1, Mode.OPERATE), (2, Mode.OPERATE)]
    assert configured(family)[3:] == [(1, Mode.INACTIVE)]
    assert 3 not in family.activeCalls
    assert family._portsActivated == [True, True, True, False]


def test_once_and_on_across_runs(family, clock):
    family.devices = {0: 0, 1: 0}
    opts = {"activatePorts": "once", "portMode": "PreOperate", "DSconfig": "Upload_Download"}
    assert family._activatePortsEx(None, opts) == [0, 1]
    first = family.configs()
    assert [(c["port"], c["pinCQ"], c["dsCfg"]) for c in first[:4]] == \
        [(p, Mode.PREOPERATE, DsCfg.UPLOAD_DOWNLOAD) for p in range(4)]
    # Every port is done now: a second "once" configures and checks nothing and
    # ends its poll after the first repetition, but still reads page 1.
    family.calls.clear()
    clock.sleeps.clear()
    assert family._activatePortsEx(None, opts) == [0, 1, 2, 3]
    assert family.names() == ["read"] * 4 and clock.sleeps == []
    # "on" writes every port again on every run.
    family.calls.clear()
    assert family._activatePortsEx([1, 2], {"activatePorts": "on"}, noLock=True) == [1, 2]
    assert configured(family) == [(1, Mode.OPERATE), (2, Mode.OPERATE)]
    assert all(c["noLock"] is True for c in family.configs())
    assert "_checkAndReactivateIolinkMode" not in family.names()


def test_unknown_mode_configures_nothing_but_checks_and_switches_off(family, clock, logger):
    family.devices = {1: 0}
    family.reads[1] = [b"page"]
    assert family._activatePortsEx([0, 1], {"activatePorts": "yes"}) == [1]
    assert [c["pinCQ"] for c in family.configs()] == [Mode.INACTIVE]
    assert family.configs()[0]["port"] == 0
    assert [c[1]["port"] for c in family.calls
            if c[0] == "_checkAndReactivateIolinkMode"] == [0, 1]
    assert [c[1] for c in family.calls if c[0] == "read"] == [1]
    assert clock.sleeps[0] == POLL          # no configuration wait in front of the poll


@pytest.mark.parametrize("ports,result", [([], []), ([3], [3])])
@pytest.mark.parametrize("mode", ["on", "once"])
def test_no_port_to_work_on(family, clock, mode, ports, result):
    # Nothing is asked of a master when no port or only a digital I/O port is
    # named, so nothing shows that it malfunctions.
    family._dioPorts.append(3)
    family._portsActivated[3] = True
    assert family._activatePortsEx(ports, {"activatePorts": mode}) == result
    assert "_isPortActive" not in family.names() and "setPortConfig" not in family.names()
    assert clock.sleeps == []


def test_master_that_answers_on_no_port_is_reported(family, clock):
    family.connected = set()
    with pytest.raises(Ostrel.MasterMalfunctionException, match="Please restart the master"):
        family._activatePortsEx(None, {"activatePorts": "once"})
    # The ports stay switched off; page 1 is not read.
    assert family._portsActivated == [True] * 4 and "read" not in family.names()
    # One port with an active link is enough.
    family2 = FakeFamily("127.0.0.10", clock=clock)
    family2.connected = {2}
    assert family2._activatePortsEx(None, {"activatePorts": "once"}) == []
    assert family2._portsActivated == [True] * 4


def test_device_that_answers_in_the_fourth_repetition(family, clock):
    family.devices = {0: 0, 1: 3}
    assert family._activatePortsEx([0, 1], {"activatePorts": "once"}) == [0, 1]
    assert family.activeCalls[1] == 4 and family.activeCalls[0] == 1
    # The poll ends as soon as every port has its device.
    assert clock.sleeps == [0.7] + [POLL] * 3
    assert [c["port"] for c in family.configs()] == [0, 1]


def test_poll_ends_after_the_time_limit(family, clock):
    family.connected = {1}
    family.secondsPerCheck = 0.9
    family._activatePortsEx([1], {"activatePorts": "on"})
    # Repetitions end 0.9 s, 2.133 s and 3.366 s after the start: the third is the last.
    assert family.activeCalls == {1: 3}


def test_reactivated_port_gets_the_long_poll(family, clock, logger):
    family.devices = {0: 0}
    family.reactivate = {1: 1, 2: 2}
    assert family._activatePortsEx([0, 1, 2], {"activatePorts": "once"}) == [0]
    assert family.activeCalls == {0: 1, 1: 15, 2: 15}
    assert clock.sleeps == [0.7, 0.7] + [POLL] * 15 + [0.7]
    status = [t for t in logger.texts("debug") if "activated port check" in t]
    assert status == [ADDR + ", port 1: activated port check: status = status 15",
                      ADDR + ", port 2: activated port check: status = status 15"]


def test_dio_ports_found_by_the_iolink_check(family, clock, logger):
    family.devices = {0: 0, 1: 0}
    family.dioOnCheck = {2}
    family._activatePortsEx(None, {"activatePorts": "once"})
    assert ("debug", "DIO ports detected for %s: [2]" % ADDR) in logger.lines
    # The run keeps its list of ports: port 2 is still polled and switched off.
    assert [c["port"] for c in family.configs()[4:]] == [2, 3]


@pytest.mark.parametrize("support", [True, False])
def test_page1_sets_the_output_length(family, clock, pages, support):
    family._pdByteLenSupport = support
    family.devices = {0: 0, 1: 0}
    family.reads = {0: [b"\x00" * 6 + b"\x05" + b"\x00" * 9], 1: [b""]}
    assert family._activatePortsEx([0, 1], {"activatePorts": "once",
                                            "DSconfig": "download"}, noLock=True) == [0, 1]
    assert [c[1] for c in family.calls if c[0] == "read"] == [0, 1]
    after = [c for c in family.calls[family.calls.index(("read", 0, 0, True)):]
             if c[0] != "read"]
    if not support:
        assert after == []
        return
    assert pages == [b"\x00" * 6 + b"\x05" + b"\x00" * 9]
    (_, cfg), (_, check) = after
    assert cfg == dict(port=0, pinCQ=Mode.OPERATE, pinDIO=None, inBytes=32, outBytes=5,
                       dsCfg=DsCfg.DOWNLOAD, iolVer=MD.IolVersion.IOL_11,
                       inspLevel=MD.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=False,
                       noLock=True, check=True)
    assert check == dict(port=0, portMode=Mode.OPERATE, dsCfg=DsCfg.DOWNLOAD, outBytes=5,
                         checkConn=True, noLock=True)


def test_page1_read_that_keeps_failing(family, clock, logger, pages):
    family._pdByteLenSupport = True
    family.devices = {0: 0}
    family.reads[0] = [Ostrel.CommException("timeout %d" % i) for i in range(7)]
    assert family._activatePortsEx([0], {"activatePorts": "once"}) == [0]
    assert family.names("read") == ["read"] * 7
    assert clock.sleeps[-6:] == [0.25] * 6
    assert logger.texts("warning") == [ADDR + ": read page 1 of port 0: timeout 6"]
    assert len(family.configs()) == 1 and pages == []


def test_page1_read_that_recovers(family, clock, logger, pages):
    family._pdByteLenSupport = True
    family.devices = {0: 0}
    family.reads[0] = [OSError("reset"), bytes(6) + b"\x02" + bytes(9)]
    family._activatePortsEx([0], {"activatePorts": "once"})
    assert family.names("read") == ["read"] * 2 and logger.texts("warning") == []
    assert family.configs()[-1]["outBytes"] == 2


def test_hook_that_finds_fewer_ports(registry, clock, logger):
    family = FakeFamily(numPorts=8, clock=clock)
    family.devices = {0: 0}

    def fewer(port, noLock=False):
        family.numPorts = 4
        return (True, 1, "ok")

    family._isPortActive = fewer
    assert family._activatePortsEx([0], {"activatePorts": "once"}) == [0]
    assert len(family._portModes) == len(family._dioModes) == len(family._portsActivated) == 4


@pytest.mark.parametrize("options,error", [
    ({"DSconfig": "sometimes"}, "DataStorageCfg 'sometimes' not defined"),
    ({"portMode": "fast"}, "Mode 'fast' not defined"),
])
def test_bad_option_texts_fail_before_any_port(family, options, error):
    with pytest.raises(ValueError, match=error):
        family._activatePortsEx(None, dict(options, activatePorts="on"))
    assert family.calls == []


@pytest.mark.parametrize("ports", [(0, 1), 4, -1, "1", 1.0, [0, None]])
def test_ports_that_name_no_port_of_the_master(family, ports):
    with pytest.raises(Ostrel.DriverException, match="invalid port"):
        family._activatePortsEx(ports, {"activatePorts": "on"})
    assert family.calls == []


def test_unpacking_the_port_check(family, clock):
    family._isPortActive = lambda port, noLock=False: (True, 1)
    with pytest.raises(ValueError):
        family._activatePortsEx([0], {"activatePorts": "on"})


def test_activate_ports_mode_must_be_text(family):
    with pytest.raises(AttributeError):
        family._activatePortsEx(None, {"activatePorts": 1})


# ---------------------------------------------------------------------------
# Step methods and hooks


def test_set_port_configs_repeats_once(family, clock, logger):
    family.sticky = {1: Mode.SIO_INPUT}
    family._activateSetPortConfigs([1, 2], Mode.OPERATE, DsCfg.UPLOAD, logger, True)
    assert family.names() == ["setPortConfig", "getPortMode", "setPortConfig", "getPortMode",
                              "setPortConfig", "getPortMode"]
    assert [(c["port"], c["dsCfg"], c["lastPort"], c["noLock"]) for c in family.configs()] == \
        [(1, DsCfg.UPLOAD, False, True)] * 2 + [(2, DsCfg.UPLOAD, False, True)]
    assert logger.lines == [("debug", ADDR + ", port 1: repeat port mode setting"),
                            ("warning", ADDR + ", port 1: failed setting port mode")]
    assert clock.sleeps == [0.7]


def test_empty_step_lists_do_nothing(family, clock, logger):
    family._activateSetPortConfigs([], Mode.OPERATE, DsCfg.DISABLED, logger, False)
    family._activateDeactivatePorts([], False)
    assert family.calls == [] and clock.sleeps == []


def test_read_port_modes(family):
    family.hw = [Mode.OPERATE, Mode.INACTIVE, Mode.SIO_OUTPUT, Mode.PREOPERATE]
    family._activateReadPortModes(False)
    assert family._portModes == family.hw
    assert family.calls == [("getPortMode", p, False) for p in range(4)]


@pytest.mark.parametrize("call", [
    lambda m: m._activatePorts(),
    lambda m: m._isPortActive(0),
    lambda m: m._checkAndReactivateIolinkMode(0, Mode.OPERATE),
])
def test_hooks_are_abstract(registry, call):
    m = pb.CommonMasterDriver(None, "127.0.0.7", {}, False, 2)
    with pytest.raises(Ostrel.NotImplementedAbstract, match="Abstract not implemented"):
        call(m)
