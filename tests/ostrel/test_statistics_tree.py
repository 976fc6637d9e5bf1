"""The statistics root with its master and device groups, built over small fake
drivers: selection keys, cached groups, shared statistics, clearing, the
report, and creation and reports from several threads at once."""
import json
import sys
import threading

import pytest

from brevant.base import Ostrel as O

DRIVER_NAMES = ["Sim", "TMG-USB", "ifm-USB", "IQ2-USB", "TMG-IP", "ifm-IP", "Turck-IP",
                "REST-IP", "IQ2-IP"]


class Family:
    """Fake base, master and device driver classes of one driver name."""

    def __init__(self, name):
        named = {"driverName": staticmethod(lambda: name)}
        self.Base = type(name + "Base", (), dict(named))
        self.Master = type(name + "Master", (), dict(named))
        self.Device = type(name + "Device", (), dict(named))
        self.base = self.Base()

    def master(self, address):
        m = self.Master()
        m.baseDrv, m.address = self.base, address
        return m

    def device(self, master, port):
        d = self.Device()
        d.baseDrv, d.master, d.port = master.baseDrv, master, port
        return d


@pytest.fixture
def fam():
    return {n: Family(n) for n in DRIVER_NAMES}


@pytest.fixture
def root(fam):
    return O.Statistics([f.Device for f in fam.values()])


def counts(report):
    """The sample counts of a report, None where it holds none."""
    if isinstance(report, dict) and "count" in report:
        return report["count"]
    if isinstance(report, dict):
        return {k: counts(v) for k, v in report.items()}
    return report


SINGLES = ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
           "discoveryAddrRepeats", "masterConnectDuration"]
PER_PORT = ["drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
            "sendReceiveDuration"]
NONE_PORT = dict.fromkeys(PER_PORT)


def test_new_root(root):
    assert root._driverNames == DRIVER_NAMES
    assert root._addrPorts == {"sim": []}
    assert root.active is True and root._cache == {}
    assert root._statNames == sorted(SINGLES + PER_PORT + ["devConnectDuration"])
    assert [id(d) for d in root._driverStats] == [id(getattr(root, n))
                                                  for n in SINGLES + PER_PORT]
    report = root.getStat(getPorts=True)
    assert list(report) == SINGLES + ["drvConnectDuration", "devConnectDuration",
                                      "receiveRepeats", "sendRepeats", "receiveDuration",
                                      "sendReceiveDuration", "masters"]
    assert all(v is None for k, v in report.items() if k != "masters")
    assert report["masters"] == {}
    assert json.loads(repr(root)) == {"GlobalStatistics": root.getStat()}


def test_selection_keys(fam):
    tmg, sim = fam["TMG-IP"], fam["Sim"]
    m = tmg.master("10.0.0.5")
    d = tmg.device(m, 2)
    ms = O.Statistics.getMasterSel
    ds = O.Statistics.getDeviceSel
    assert ms(tmg.base, "10.0.0.5") == ms(m) == ms(m, "") == ("TMG-IP", "10.0.0.5")
    assert ds(d) == ds(m, 2) == ds(tmg.base, 2, "10.0.0.5") == ("TMG-IP", "10.0.0.5", 2)
    assert ds(m, 0) == ("TMG-IP", "10.0.0.5", 0)
    sm = sim.master("x")
    for args in [(sim.base,), (sim.base, "a"), (sm,)]:
        assert ms(*args) == ("Sim", "sim")
    for args in [(sim.device(sm, 3),), (sm, 4), (sim.base, 5, "b")]:
        assert ds(*args) == ("Sim", "sim", 0)
    with pytest.raises(AttributeError):
        ms(tmg.base)  # a base driver has no address of its own


def test_device_group_creates_its_entries(root, fam):
    tmg = fam["TMG-IP"]
    m = tmg.master("A")
    g = root.getDevStatistics(m, 3)
    key = ("TMG-IP", "A")
    assert root._addrPorts == {"sim": [], "A": [3]}
    for name in PER_PORT:
        assert list(getattr(root, name)[key]) == [3]
    assert list(root.devConnectDuration) == [("A", 3)]
    kinds = {"discoveryAllDuration": O.StatMs, "discoveryAddrDuration": O.StatMs,
             "discoveryAllRepeats": O.Stat, "discoveryAddrRepeats": O.Stat,
             "masterConnectDuration": O.StatSec}
    for name, kind in kinds.items():
        assert type(getattr(root, name)[key]) is kind
    kinds = {"receiveRepeats": O.Stat, "sendRepeats": O.Stat, "receiveDuration": O.StatMs,
             "sendReceiveDuration": O.StatMs, "drvConnectDuration": O.StatSec,
             "devConnectDuration": O.StatSec}
    for name, kind in kinds.items():
        assert type(getattr(g, name)) is kind
    assert g.receiveRepeats is root.receiveRepeats[key][3]
    assert g.devConnectDuration is root.devConnectDuration[("A", 3)]
    assert g._statNames == ["devConnectDuration", "drvConnectDuration", "receiveDuration",
                            "receiveRepeats", "sendReceiveDuration", "sendRepeats"]
    # Every route to the same port gives the same cached group.
    assert root.getDevStatistics(tmg.device(m, 3)) is g
    assert root.getDevStatistics(tmg.base, 3, "A") is g
    assert root.getDevStatistics(drv=m, port=3) is g
    # Asking again never replaces what holds samples.
    g.receiveRepeats.add(2)
    root.checkDev("TMG-IP", "A", 3)
    root.checkMaster(key)
    assert root.receiveRepeats[key][3] is g.receiveRepeats and g.receiveRepeats.count == 1


def test_failed_creation_releases_the_root(root, fam):
    with pytest.raises(AttributeError):
        root.getMasterStatistics(fam["TMG-IP"].base)  # no address
    with pytest.raises(TypeError):
        root.getDevStatistics(fam["TMG-IP"].master(["not", "hashable"]), 1)
    assert root._addrPorts == {"sim": []} and root._cache == {}
    taken = []

    def take():
        taken.append(root._lock.acquire(timeout=10))
        if taken[-1]:
            root._lock.release()

    t = threading.Thread(target=take)
    t.start()
    t.join(30)
    assert taken == [True]


def test_master_group_cache_and_register(root, fam):
    tmg = fam["TMG-IP"]
    m = tmg.master("A")
    g = root.getMasterStatistics(m)
    assert root.getMasterStatistics(tmg.base, "A") is g
    assert root.getMasterStatistics(m) is g
    assert None in root._addrPorts  # asked for without an address
    assert g._statNames == sorted(SINGLES + PER_PORT)
    assert g._addrStats == [getattr(g, n) for n in SINGLES]
    assert g.receiveRepeats is root.receiveRepeats[("TMG-IP", "A")]


def test_device_group_report_and_sharing(root, fam):
    tmg, ifm = fam["TMG-IP"], fam["ifm-IP"]
    m = tmg.master("A")
    g = root.getDevStatistics(tmg.device(m, 1))
    assert g.getStat() == {"driver": "TMG-IP", "address": "A", "port": 1,
                           "drvConnectDuration": None, "devConnectDuration": None,
                           "sendRepeats": None, "receiveRepeats": None,
                           "receiveDuration": None, "sendReceiveDuration": None}
    assert list(json.loads(repr(g))) == ["DeviceStatistics"]
    assert json.loads(repr(g))["DeviceStatistics"] == g.getStat()

    root.getDevStatistics(m, 1).receiveRepeats.add(4)
    assert g.getStat()["receiveRepeats"] == {"count": 1, "min": "4", "max": "4"}
    mg = root.getMasterStatistics(m)
    assert mg.getPortStat(1)["receiveRepeats"]["count"] == 1
    assert mg.getStat()["receiveRepeats"]["count"] == 1

    other = root.getDevStatistics(ifm.master("A"), 1)
    assert other.devConnectDuration is g.devConnectDuration
    assert other.receiveRepeats is not g.receiveRepeats


@pytest.mark.parametrize("values, cleared", [
    ("receiveRepeats", {"receiveRepeats"}),
    (["sendRepeats", "receiveRepeats"], {"sendRepeats", "receiveRepeats"}),
    (None, "all"), ("", "all"), ([], "all"),
])
def test_device_group_clear(root, fam, values, cleared):
    g = root.getDevStatistics(fam["TMG-IP"].master("A"), 1)
    names = g._statNames
    for n in names:
        getattr(g, n).add(1)
    g.clear(values)
    cleared = set(names) if cleared == "all" else cleared
    assert {n for n in names if getattr(g, n).count == 0} == cleared


def test_device_group_clear_stops_at_unknown_name(root, fam):
    g = root.getDevStatistics(fam["TMG-IP"].master("A"), 1)
    g.receiveRepeats.add(1)
    g.sendRepeats.add(1)
    with pytest.raises(KeyError) as err:
        g.clear(["receiveRepeats", "nope", "sendRepeats"])
    assert err.value.args == ("Statistic not found: nope",)
    assert (g.receiveRepeats.count, g.sendRepeats.count) == (0, 1)
    with pytest.raises(AttributeError):
        g.clear("getStat")
    mg = root.getMasterStatistics(fam["TMG-IP"].master("A"))
    assert mg.getStat()["sendRepeats"]["count"] == 1 and root.getStat()["sendRepeats"]


def test_master_group_report(root, fam):
    tmg = fam["TMG-IP"]
    m = tmg.master("A")
    mg = root.getMasterStatistics(m)
    assert mg.getStat() == {"driver": "TMG-IP", "address": "A",
                            **dict.fromkeys(["discoveryAllDuration", "discoveryAllRepeats",
                                             "discoveryAddrDuration", "discoveryAddrRepeats",
                                             "masterConnectDuration"] + PER_PORT),
                            "ports": {}}
    assert list(mg.getStat()) == ["driver", "address", "discoveryAllDuration",
                                  "discoveryAllRepeats", "discoveryAddrDuration",
                                  "discoveryAddrRepeats", "masterConnectDuration"] + PER_PORT \
        + ["ports"]
    root.getDevStatistics(m, 1).receiveDuration.add(0.010)
    root.getDevStatistics(m, 2).receiveDuration.add(0.030)
    root.getDevStatistics(m, -1)
    report = mg.getStat()
    assert report["receiveDuration"] == {"count": 2, "min": "10.000 ms", "max": "30.000 ms",
                                         "mean": "20.000 ms"}
    assert list(report["ports"]) == [1, 2, -1]
    assert report["ports"][2]["receiveDuration"] == {"count": 1, "min": "30.000 ms",
                                                     "max": "30.000 ms"}
    assert list(report["ports"][1]) == PER_PORT
    assert mg.getStat(2) == mg.getStat(port=2) == mg.getPortStat(2)
    assert mg.getStat(None) == report
    assert mg.getPortStat(9) == NONE_PORT
    text = json.loads(repr(mg))
    assert list(text) == ["MasterStatistics"] and list(text["MasterStatistics"]["ports"]) == \
        ["1", "2", "-1"]


@pytest.mark.parametrize("kwargs, singles_cleared, ports_cleared", [
    ({}, True, {0: PER_PORT, 1: PER_PORT}),
    ({"ports": 0}, True, {0: PER_PORT, 1: []}),
    ({"ports": [1], "values": "receiveRepeats"}, False, {0: [], 1: ["receiveRepeats"]}),
    ({"ports": [], "values": "receiveRepeats"}, False,
     {0: ["receiveRepeats"], 1: ["receiveRepeats"]}),
    ({"ports": 3, "values": "masterConnectDuration"}, ["masterConnectDuration"],
     {0: [], 1: []}),
    ({"ports": [7]}, True, {0: [], 1: []}),
])
def test_master_group_clear(root, fam, kwargs, singles_cleared, ports_cleared):
    m = fam["TMG-IP"].master("A")
    mg = root.getMasterStatistics(m)
    devs = {p: root.getDevStatistics(m, p) for p in (0, 1)}
    for n in SINGLES:
        getattr(mg, n).add(1)
    for d in devs.values():
        for n in PER_PORT:
            getattr(d, n).add(1)
    mg.clear(**kwargs)
    if singles_cleared is True:
        singles_cleared = SINGLES
    singles_cleared = singles_cleared or []
    assert [n for n in SINGLES if getattr(mg, n).count == 0] == singles_cleared
    for p, d in devs.items():
        assert [n for n in PER_PORT if getattr(d, n).count == 0] == ports_cleared[p]
    assert list(mg.receiveRepeats) == [0, 1]


def test_master_group_clear_errors(root, fam):
    m = fam["TMG-IP"].master("A")
    mg = root.getMasterStatistics(m)
    root.getDevStatistics(m, 0).receiveRepeats.add(1)
    mg.masterConnectDuration.add(1)
    with pytest.raises(KeyError) as err:
        mg.clear(values=["masterConnectDuration", "bad", "receiveRepeats"])
    assert err.value.args == ("Statistic not found: bad",)
    assert mg.masterConnectDuration.count == 0 and mg.receiveRepeats[0].count == 1
    with pytest.raises(TypeError):
        mg.clear(ports=1.5, values="receiveRepeats")


def fill_all(root):
    """One sample in every statistic of the root."""
    for name in root._statNames:
        for v in getattr(root, name).values():
            for s in (v.values() if isinstance(v, dict) else [v]):
                s.add(1)


def stat_keys(root, empty_only=True):
    """The (measurement, key[, port]) of every statistic, or of those without samples."""
    out = set()
    for name in root._statNames:
        for k, v in getattr(root, name).items():
            for port, s in (v.items() if isinstance(v, dict) else [(None, v)]):
                if not empty_only or s.count == 0:
                    out.add((name, k) if port is None else (name, k, port))
    return out


def cleared_keys(root):
    return stat_keys(root)


@pytest.fixture
def tree(root, fam):
    """Three masters: TMG-IP at A (ports 1, 2), ifm-IP at A (port 1), the simulator."""
    ma = fam["TMG-IP"].master("A")
    ia = fam["ifm-IP"].master("A")
    sm = fam["Sim"].master("s1")
    for drv, port in [(ma, 1), (ma, 2), (ia, 1), (sm, 4)]:
        root.getDevStatistics(drv, port)
    fill_all(root)
    return root


TMG, IFM, SIM = ("TMG-IP", "A"), ("ifm-IP", "A"), ("Sim", "sim")


@pytest.mark.parametrize("kwargs, expected", [
    ({"driver": "TMG-IP"},
     lambda k: k[0] == "devConnectDuration" or k[1] == TMG),
    ({"addr": "sim"},
     lambda k: k[0] == "devConnectDuration" or k[1] == SIM),
    ({"values": "receiveRepeats", "addr": "A"},
     lambda k: k[0] == "receiveRepeats" and k[1] in (TMG, IFM)),
    ({"values": "receiveRepeats", "addr": ["A"], "driver": ["ifm-IP"]},
     lambda k: k[0] == "receiveRepeats" and k[1] == IFM),
    ({"values": ["masterConnectDuration", "devConnectDuration"]},
     lambda k: k[0] in ("masterConnectDuration", "devConnectDuration")),
    ({"driver": iter(["Sim", "TMG-IP"]), "values": "sendRepeats"},
     lambda k: k[0] == "sendRepeats" and k[1] in (SIM, TMG)),
])
def test_root_clear_by_driver_address_and_name(tree, kwargs, expected):
    all_keys = stat_keys(tree, empty_only=False)
    assert cleared_keys(tree) == set()
    tree.clear(**kwargs)
    assert cleared_keys(tree) == {k for k in all_keys if expected(k)}


def test_root_clear_all_keeps_keys_and_groups(tree, fam):
    g = tree.getDevStatistics(fam["TMG-IP"].master("A"), 2)
    cache = dict(tree._cache)
    before = {n: list(getattr(tree, n)) for n in tree._statNames}
    tree.clear()
    assert cleared_keys(tree) and all(
        (s.count == 0) for s in [g.receiveRepeats, g.devConnectDuration])
    assert {n: list(getattr(tree, n)) for n in tree._statNames} == before
    assert tree._cache == cache
    g.receiveRepeats.add(5)
    assert tree.receiveRepeats[TMG][2] is g.receiveRepeats and g.receiveRepeats.count == 1


@pytest.mark.parametrize("kwargs, text", [
    ({"driver": "Nope"}, "Driver not found: Nope"),
    ({"driver": ["TMG-IP", 7]}, "Driver not found: 7"),
    ({"addr": ["sim", "X"]}, "Address not found: X"),
    ({"addr": "A", "driver": "Bad", "values": "receiveRepeats"}, "Driver not found: Bad"),
])
def test_root_clear_refuses_unknown_before_clearing(tree, kwargs, text):
    with pytest.raises(KeyError) as err:
        tree.clear(**kwargs)
    assert err.value.args == (text,)
    assert cleared_keys(tree) == set()


def test_root_clear_other_errors(tree):
    with pytest.raises(KeyError) as err:
        tree.clear(values=["sendRepeats", "nope"])
    assert err.value.args == ("Statistic not found: nope",)
    assert {k[0] for k in cleared_keys(tree)} == {"sendRepeats"}
    with pytest.raises(AttributeError):
        tree.clear(values="active")
    with pytest.raises(TypeError):
        tree.clear(driver=5)


def test_static_helpers(root):
    s = O.Stat()
    assert O.Statistics.stat(None) is None and O.Statistics.stat(s) is None
    assert O.Statistics.mergestat(None) is None and O.Statistics.mergestat({}) is None
    assert O.Statistics.mergestat({1: s, 2: O.Stat()}) is None
    s.add(2)
    assert O.Statistics.stat(s) == {"count": 1, "min": "2", "max": "2"}
    nested = {"a": {1: O.Stat(), 2: O.Stat()}, "b": {"c": {3: O.Stat()}}}
    for s in (nested["a"][1], nested["a"][2], nested["b"]["c"][3]):
        s.add(1)
    O.Statistics._clearStat(nested)
    assert [s.count for s in (nested["a"][1], nested["a"][2], nested["b"]["c"][3])] == [0] * 3
    with pytest.raises(AttributeError):
        O.Statistics.mergestat({"x": 3})


def test_report_layout(root, fam):
    tmg = fam["TMG-IP"]
    m = tmg.master("A")
    root.getDevStatistics(tmg.device(m, 2))
    report = root.getStat(True)
    assert all(report[k] is None for k in report if k != "masters")
    master = report["masters"]["A"]
    assert list(master) == ["driver"] + SINGLES + PER_PORT + ["ports"]
    assert master["driver"] == "TMG-IP"
    assert all(master[k] is None for k in SINGLES + PER_PORT)
    assert master["ports"] == {2: NONE_PORT}
    assert "ports" not in root.getStat()["masters"]["A"]

    # A master without ports shows none, even when ports are asked for.
    root.getMasterStatistics(fam["Turck-IP"].base, "B")
    assert "ports" not in root.getStat(getPorts=True)["masters"]["B"]

    # The simulator is one master with one port.
    sim = fam["Sim"]
    for i in range(3):
        sm = sim.master(f"s{i}")
        root.getDevStatistics(sim.device(sm, i))
        root.getMasterStatistics(sm)
    masters = root.getStat(getPorts=True)["masters"]
    assert list(masters) == ["A", "B", "sim"]
    assert masters["sim"]["driver"] == "Sim" and list(masters["sim"]["ports"]) == [0]


def test_report_figures(root, fam):
    ma = fam["TMG-IP"].master("A")
    mb = fam["ifm-IP"].master("B")
    root.getDevStatistics(ma, 1).receiveDuration.add(0.010)
    root.getDevStatistics(mb, 2).receiveDuration.add(0.030)
    root.getMasterStatistics(ma).masterConnectDuration.add(1.5)
    report = root.getStat(getPorts=True)
    assert report["receiveDuration"] == {"count": 2, "min": "10.000 ms", "max": "30.000 ms",
                                         "mean": "20.000 ms"}
    assert report["masterConnectDuration"] == {"count": 1, "min": "1.500 s", "max": "1.500 s"}
    one = {"count": 1, "min": "10.000 ms", "max": "10.000 ms"}
    assert report["masters"]["A"]["receiveDuration"] == one
    assert report["masters"]["A"]["ports"][1]["receiveDuration"] == one
    assert report["masters"]["A"]["masterConnectDuration"]["count"] == 1
    assert report["masters"]["B"]["masterConnectDuration"] is None
    assert counts(report["masters"]["B"]["ports"]) == {2: {**NONE_PORT, "receiveDuration": 1}}

    text = repr(root)
    assert list(json.loads(text)) == ["GlobalStatistics"] and '"ports"' not in text
    assert str(root) == text

    root.clear()
    after = root.getStat(getPorts=True)
    assert list(after["masters"]) == ["A", "B"]
    assert after["masters"]["A"]["ports"] == {1: NONE_PORT}
    assert after["receiveDuration"] is None


def test_report_same_address_under_two_drivers(root, fam):
    root.getDevStatistics(fam["TMG-IP"].master("A"), 1)
    root.getDevStatistics(fam["Turck-IP"].master("Z"), 1)
    root.getDevStatistics(fam["ifm-IP"].master("A"), 5).receiveRepeats.add(3)
    masters = root.getStat(True)["masters"]
    assert list(masters) == ["A", "Z"]
    assert masters["A"]["driver"] == "ifm-IP" and list(masters["A"]["ports"]) == [5]


# ---------------------------------------------------------------------------
# Several threads at once


@pytest.fixture
def busy_switching():
    """Let threads take turns as often as the interpreter allows."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(targets, timeout=60):
    errors = []

    def guard(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # reported to the test below
                errors.append(e)
        return run

    threads = [threading.Thread(target=guard(t), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "threads did not finish in time"
    assert errors == []


class Address(str):
    """A master address whose hashing and comparison run Python code, so that
    another thread can step in while the root looks a key up."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


class SlowName:
    """Driver classes whose driverName and addresses run a little Python code,
    so that another thread can step in while a key is worked out."""

    def __init__(self, name):
        def driverName():
            return "".join(c for c in name)
        self.Master = type("M", (), {"driverName": staticmethod(driverName)})
        self.Base = type("B", (), {"driverName": staticmethod(driverName)})

    def master(self, address):
        m = self.Master()
        m.baseDrv, m.address = self.Base(), Address(address)
        return m


def test_concurrent_creation_loses_no_samples(busy_switching):
    root = O.Statistics([])
    fam = SlowName("TMG-IP")
    n_threads, n_masters, n_ports = 8, 20, 4
    barrier = threading.Barrier(n_threads, timeout=30)

    def worker():
        barrier.wait()
        for i in range(n_masters):
            m = fam.master(f"10.0.0.{i}")
            root.getMasterStatistics(m).masterConnectDuration.add(0.5)
            for p in range(n_ports):
                g = root.getDevStatistics(m, p)
                g.receiveRepeats.add(1)
                g.devConnectDuration.add(1)

    run_threads([worker] * n_threads)
    report = root.getStat(getPorts=True)
    assert report["masterConnectDuration"]["count"] == n_threads * n_masters
    assert report["receiveRepeats"]["count"] == n_threads * n_masters * n_ports
    assert report["devConnectDuration"]["count"] == n_threads * n_masters * n_ports
    assert len(report["masters"]) == n_masters
    for master in report["masters"].values():
        assert [p["receiveRepeats"]["count"] for p in master["ports"].values()] == \
            [n_threads] * n_ports
    assert len(root._cache) == n_masters * (n_ports + 1)


def test_reports_while_masters_and_ports_appear(busy_switching):
    root = O.Statistics([])
    fam = SlowName("TMG-IP")
    first = fam.master("10.1.0.0")
    mg = root.getMasterStatistics(first)
    done = threading.Event()
    n_masters, n_ports = 150, 6

    def creator():
        try:
            for i in range(n_masters):
                m = fam.master(f"10.1.0.{i}")
                for p in range(n_ports):
                    root.getDevStatistics(m, p).receiveDuration.add(0.001)
        finally:
            done.set()

    def reporter():
        rounds = 0
        while not done.is_set() or rounds == 0:
            root.getStat(getPorts=True)
            repr(root)
            mg.getStat()
            rounds += 1

    run_threads([creator, reporter, reporter])
    report = root.getStat(True)
    assert len(report["masters"]) == n_masters
    assert report["receiveDuration"]["count"] == n_masters * n_ports
    assert list(mg.getStat()["ports"]) == list(range(n_ports))
