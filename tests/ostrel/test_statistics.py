"""Moving statistics, their merge, and the small stand-alone statistics groups."""
import json

import pytest

from brevant.base import Ostrel as O


def filled(stat, *samples):
    for s in samples:
        stat.add(s)
    return stat


def test_classes_bases_and_documentation():
    table = [
        ("Stat", (object,), "Moving statistics"),
        ("StatMs", (O.Stat,), "Moving statistics for milliseconds"),
        ("StatSec", (O.Stat,), "Moving statistics for seconds"),
        ("StatMerge", (O.Stat,), "Merged statistics"),
        ("BaseStatistics", (object,), "Base Statistics"),
        ("Statistics", (O.BaseStatistics,), "Statisticts"),
        ("MasterStatistics", (O.BaseStatistics,), "Master driver statisticts"),
        ("DevStatistics", (O.BaseStatistics,), "Device statistics"),
        ("ConnStatistics", (O.BaseStatistics,), "Connection statistics"),
    ]
    names = list(vars(O))
    assert [names.index(n) for n, _, _ in table] == sorted(names.index(n) for n, _, _ in table)
    for name, bases, doc in table:
        cls = getattr(O, name)
        assert cls.__bases__ == bases and cls.__doc__ == doc
        assert cls.__module__ == "brevant.base.Ostrel" and cls.__qualname__ == name
    docs = {
        O.Stat.add: "Add new value for statistics", O.Stat.getStat: "Get statistics (dict)",
        O.Stat.clear: "Clear", O.Stat.mean: "Get mean value",
        O.Stat.__repr__: "Returns the object data in JSON format",
        O.StatMerge._addStat: "Add statistics to merge",
        O.BaseStatistics.getStatistic: "Get statistic by name",
        O.Statistics.getMasterStatistics: "Get cached master stat.",
        O.Statistics.getDevStatistics: "Get cached dev stat.",
        O.Statistics.checkMaster: "Check master stat and add missing",
        O.Statistics.checkDev: "Check device stat and add missing",
        O.Statistics.clear: "Clear all statistics",
        O.Statistics.getStat: "Get overall statistics (dict)",
        O.Statistics.getMasterSel: "Get master selector",
        O.Statistics.getDeviceSel: "Get device selector",
        O.Statistics.stat: "Get statistics", O.Statistics.mergestat: "Get collected statistics",
        O.MasterStatistics.clear: "Clear some or all statistics.",
        O.MasterStatistics.getPortStat: "Get master port statistics (dict or None)",
        O.MasterStatistics.getStat: "Get master statistics (dict)",
        O.DevStatistics.clear: "Clear some or all statistics.",
        O.DevStatistics.getStat: "Get device statistics (dict)",
        O.ConnStatistics.clear: "Clear statistics",
        O.ConnStatistics.getStat: "Get connection statistics (dict)",
    }
    assert {f: f.__doc__ for f in docs} == docs
    for name in ("_clearStat", "getMasterSel", "getDeviceSel", "stat", "mergestat"):
        assert isinstance(vars(O.Statistics)[name], staticmethod)


def test_new_statistic():
    s = O.Stat()
    assert (s.count, s.min, s.max, s._sum, s.scale, s.format) == (0, 1000000.0, -1000000.0,
                                                                  0, 1, "%s")
    assert s.hist.maxlen == 10 and len(s.hist) == 0
    assert s.getStat() is None and repr(s) == "null" and str(s) == "null"
    with pytest.raises(ZeroDivisionError):
        s.mean
    k = O.Stat(strformat="%d", scale=2, histSize=3)
    assert (k.scale, k.format, k.hist.maxlen) == (2, "%d", 3)
    with pytest.raises(ValueError):
        O.Stat(histSize=-1)


@pytest.mark.parametrize("make, samples, report", [
    (O.Stat, [5], {"count": 1, "min": "5", "max": "5"}),
    (O.Stat, [1, 3], {"count": 2, "min": "1", "max": "3", "mean": "2.0", "hist": ["1", "3"]}),
    (O.StatMs, [0.01, 0.02], {"count": 2, "min": "10.000 ms", "max": "20.000 ms",
                              "mean": "15.000 ms", "hist": ["10.000 ms", "20.000 ms"]}),
    (lambda: O.Stat(histSize=2), [1, 2, 3],
     {"count": 3, "min": "1", "max": "3", "mean": "2.0", "hist": ["2", "3"]}),
    (lambda: O.StatSec(0), [1, 2], {"count": 2, "min": "1.000 s", "max": "2.000 s",
                                    "mean": "1.500 s"}),
    (lambda: O.Stat(histSize=None), [1, 2], {"count": 2, "min": "1", "max": "2", "mean": "1.5"}),
    (O.Stat, [4, 4, 4], {"count": 3, "min": "4", "max": "4"}),
    # The bounds come from the samples, however large or small they are.
    (O.Stat, [2000000], {"count": 1, "min": "2000000", "max": "2000000"}),
    (O.Stat, [-3000000, -2000000], {"count": 2, "min": "-3000000", "max": "-2000000",
                                    "mean": "-2500000.0", "hist": ["-3000000", "-2000000"]}),
])
def test_report(make, samples, report):
    s = filled(make(), *samples)
    assert s.getStat() == report
    assert list(s.getStat()) == list(report)
    assert json.loads(repr(s)) == report and repr(s) == json.dumps(report, indent=4)


def test_large_only_sample_sets_both_bounds():
    s = filled(O.Stat(), 2000000)
    assert (s.min, s.max, s.mean) == (2000000, 2000000, 2000000.0)
    s.add(1)
    assert (s.min, s.max) == (1, 2000000)


def test_clear_keeps_kind_and_starts_afresh():
    s = filled(O.StatMs(histSize=3), 0.5, 0.25)
    s.clear()
    assert s.getStat() is None
    assert (s.count, s.min, s.max, s._sum) == (0, 1000000.0, -1000000.0, 0)
    assert (s.scale, s.format, s.hist.maxlen) == (1000, "%.3f ms", 3)
    s.add(3000)
    assert s.getStat() == {"count": 1, "min": "3000000.000 ms", "max": "3000000.000 ms"}
    bare = filled(O.StatSec(0), 1)
    bare.clear()
    assert bare.hist is None


def test_bad_sample_leaves_statistic_unchanged():
    s = filled(O.Stat(), 1, 2)
    before = (s.count, s._sum, s.min, s.max, list(s.hist))
    with pytest.raises(TypeError):
        s.add("x")
    with pytest.raises(TypeError):
        s.add(1j)  # sums, but has no order
    assert (s.count, s._sum, s.min, s.max, list(s.hist)) == before
    assert s.mean == 1.5


def test_merge():
    assert O.StatMerge([]).getStat() is None
    merged = O.StatMerge([filled(O.StatMs(), 0.01), filled(O.StatSec(), 0.03)])
    assert merged.getStat() == {"count": 2, "min": "10.000 ms", "max": "30.000 ms",
                                "mean": "20.000 ms"}
    assert merged.hist is None and merged._inited is True

    three = O.StatMerge([{"a": filled(O.Stat(), 1), "b": filled(O.Stat(), 2)},
                         filled(O.Stat(), 6)])
    assert three.getStat() == {"count": 3, "min": "1", "max": "6", "mean": "3.0"}

    # The first statistic decides the unit, samples or not.
    first_empty = O.StatMerge([O.StatSec(), filled(O.StatMs(), 0.002)])
    assert first_empty.getStat() == {"count": 1, "min": "0.002 s", "max": "0.002 s"}
    assert O.StatMerge([O.StatMs(), O.Stat()]).getStat() is None

    # Bounds come from the merged samples only.
    big = O.StatMerge([O.Stat(), filled(O.Stat(), 2000000), O.Stat()])
    assert (big.min, big.max) == (2000000, 2000000)
    mixed = O.StatMerge([filled(O.Stat(), 5, 7), O.Stat(), filled(O.Stat(), 3)])
    assert (mixed.count, mixed.min, mixed.max, mixed.mean) == (3, 3, 7, 5.0)

    partial = O.StatMerge([filled(O.Stat(), 4)])
    with pytest.raises(AttributeError):
        partial._addStat(object())
    assert (partial.count, partial.min, partial.max) == (1, 4, 4)


class Group(O.BaseStatistics):
    def __init__(self):
        self.b = O.Stat()
        self.A = {}
        self._hidden = O.Stat()
        self.number = 3
        super().__init__()


def test_group_members_and_lookup():
    g = Group()
    assert g._statNames == ["A", "b"]
    g.late = O.Stat()
    assert g.getStatistic("late") is g.late and "late" not in g._statNames
    assert g.getStatistic("number") == 3
    assert g.getStatistic(name="getStatistic") == g.getStatistic
    with pytest.raises(KeyError) as err:
        g.getStatistic("xyz")
    assert err.value.args == ("Statistic not found: xyz",)
    with pytest.raises(TypeError):
        g.getStatistic(5)

    class Hidden(O.BaseStatistics):
        def __init__(self):
            self._x = O.Stat()
            super().__init__()
    assert Hidden()._statNames == []


def test_connection_statistics():
    c = O.ConnStatistics()
    assert c._statNames == ["duration", "repeats"]
    assert c.getStat() == {"duration": None, "repeats": None, "errors": 0}
    assert repr(c) == '{\n    "duration": null,\n    "repeats": null,\n    "errors": 0\n}'
    assert c.getStatistic("repeats") is c.repeats and c.getStatistic("errors") == 0
    for _ in range(12):
        c.duration.add(0.25)
    c.repeats.add(1)
    c.repeats.add(2)
    c.errors = 4
    assert c.getStat() == {
        "duration": {"count": 12, "min": "0.250 s", "max": "0.250 s"},
        "repeats": {"count": 2, "min": "1", "max": "2", "mean": "1.5", "hist": ["1", "2"]},
        "errors": 4}
    c.duration.add(0.5)
    assert "hist" not in c.getStat()["duration"]
    repeats = c.repeats
    c.clear()
    assert c.getStat() == {"duration": None, "repeats": None, "errors": 0}
    assert c.repeats is repeats


def test_text_form_keeps_non_ascii():
    s = filled(O.Stat(strformat="%s µs"), 2)
    assert '"2 µs"' in repr(s)
