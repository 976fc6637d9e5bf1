"""Logger: levels, heads, time stamps and printf-style formatting."""
import datetime
import types

import pytest

from brevant.base import Ostrel as O

# method, level, head
LEVELS = [
    ("deprecated", 0, "DEPRECATED: "), ("error", 1, "ERROR: "), ("warning", 2, "WARNING: "),
    ("info", 3, "INFO: "), ("rw", 4, "R/W: "), ("rwr", 5, "R/W Result: "),
    ("rwv", 5, "R/W Value: "), ("rwd", 6, "R/W Data: "), ("debug", 9, "DEBUG: "),
    ("debugExecute", 9, "DEBUG: calling "), ("debugPeriodic", 10, "DEBUG: "),
    ("debugSendRecv", 11, "DEBUG: "),
]


@pytest.fixture
def clock(monkeypatch):
    """Set the logger's clock: clock(h, m, s, us)."""
    now = [datetime.datetime(2024, 1, 2, 14, 3, 7, 523456)]

    class FakeDatetime:
        @staticmethod
        def now():
            return now[0]

    monkeypatch.setattr(O, "datetime", types.SimpleNamespace(datetime=FakeDatetime))

    def set_time(h, m, s, us):
        now[0] = datetime.datetime(2024, 1, 2, h, m, s, us)
    return set_time


def lines(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("logLevel", [0, 3, 11])
def test_levels_and_heads(clock, capsys, logLevel):
    log = O.Logger(logLevel)
    for name, _, _ in LEVELS:
        getattr(log, name)("m")
    expected = ["[14:03:07.5] " + head + "m" for _, level, head in LEVELS if level <= logLevel]
    assert lines(capsys) == expected


def test_log_level_boundary_and_reassignment(clock, capsys):
    log = O.Logger(4)
    log.log(4, "H: ", "equal")
    log.log(5, "H: ", "above")
    log._logLevel = 5
    log.log(5, "H: ", "now in")
    assert lines(capsys) == ["[14:03:07.5] H: equal", "[14:03:07.5] H: now in"]


def test_documentation_and_attributes():
    log = O.Logger(3, "pre")
    assert vars(log) == {"_logLevel": 3, "_printDate": True, "_prefix": "pre",
                         "_printSecDecimals": 1, "_dateformat": "%.2d:%.2d:%.2d.%.1d",
                         "_decimalsscale": 100000}
    assert O.Logger.__doc__ == "Talvox Logger class."
    assert O.Logger.__init__.__doc__ == "default logger class"
    docs = {"info": "print on information level", "debugPeriodic": "print on periodig debug level",
            "rwv": "print on write value level", "log": "general log method",
            "setPrefix": "Set logger prefix (label)."}
    for name, doc in docs.items():
        assert getattr(O.Logger, name).__doc__.splitlines()[0] == doc


@pytest.mark.parametrize("decimals, time, stamp", [
    (1, (14, 3, 7, 999999), "14:03:07.9"),
    (1, (1, 2, 3, 0), "01:02:03.0"),
    (3, (14, 3, 7, 45678), "14:03:07.045"),
    (6, (14, 3, 7, 45678), "14:03:07.045678"),
    (0, (14, 3, 7, 999999), "14:03:07"),
])
def test_time_stamp_truncates(clock, capsys, decimals, time, stamp):
    clock(*time)
    log = O.Logger(3)
    log.setSecondsDecimals(decimals)
    log.info("m")
    assert lines(capsys) == ["[" + stamp + "] INFO: m"]


def test_decimals_switch_back(clock, capsys):
    clock(9, 8, 7, 654321)
    log = O.Logger(3)
    for d in (3, 0, 3):
        log.setSecondsDecimals(d)
        log.info("m")
    assert lines(capsys) == ["[09:08:07.654] INFO: m", "[09:08:07] INFO: m",
                             "[09:08:07.654] INFO: m"]


def test_prefix_and_no_date(clock, capsys):
    O.Logger(3, "LBL").info("a")
    log = O.Logger(3)
    log.setPrefix("LBL")
    log.info("b")
    log.setPrefix("")
    log.info("c")
    quiet = O.Logger(3)
    quiet._printDate = False
    quiet.info("d")
    assert lines(capsys) == ["[14:03:07.5LBL] INFO: a", "[14:03:07.5 LBL] INFO: b",
                             "[14:03:07.5 ] INFO: c", "[] INFO: d"]
    with pytest.raises(TypeError):
        log.setPrefix(5)
    assert log._prefix == " "


def test_printf_formatting(clock, capsys):
    log = O.Logger(9)
    log.info("100%% done")
    log.debugExecute("read(%d)", 5)
    log.info("%s=%02X, %.4f", "v", 10, 0.5)
    log.info(msg="5%%")
    assert lines(capsys) == ["[14:03:07.5] INFO: 100% done",
                             "[14:03:07.5] DEBUG: calling read(5)",
                             "[14:03:07.5] INFO: v=0A, 0.5000",
                             "[14:03:07.5] INFO: 5%"]


@pytest.mark.parametrize("msg, args, error", [
    ("50%", (), ValueError),
    ("50% done", (), TypeError),
    ("%s and %s", ("one",), TypeError),
    ("%s", ("a", "b"), TypeError),
    (b"bytes %s", ("x",), TypeError),
    (42, (), TypeError),
])
def test_bad_format_fails_and_prints_nothing(clock, capsys, msg, args, error):
    with pytest.raises(error):
        O.Logger(3).info(msg, *args)
    # The same message at a dropped level passes silently.
    O.Logger(3).debug(msg, *args)
    assert capsys.readouterr().out == ""


def test_dropped_message_reads_no_clock(monkeypatch, capsys):
    class NoClock:
        @property
        def datetime(self):
            raise AssertionError("clock read for a dropped message")
    monkeypatch.setattr(O, "datetime", NoClock())
    O.Logger(0).debugSendRecv("%s", "x")
    assert capsys.readouterr().out == ""


def test_keywords_other_than_message_are_refused():
    with pytest.raises(TypeError):
        O.Logger(3).info("m", level=2)


def test_overrides_are_reached_through_the_object(clock, capsys):
    calls = []

    class Recording(O.Logger):
        def log(self, level, head, msg, *args):
            calls.append((level, head, msg, args))

        def setSecondsDecimals(self, decimals):
            calls.append(("decimals", decimals))
            super().setSecondsDecimals(decimals)

    log = Recording(11)
    log.debugSendRecv("TMG-IP %s: send %s", "1.2.3.4", "01 02")
    assert calls == [("decimals", 1), (11, "DEBUG: ", "TMG-IP %s: send %s", ("1.2.3.4", "01 02"))]
    assert capsys.readouterr().out == ""


def test_writes_to_the_current_stdout(clock, monkeypatch):
    import io
    import sys
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    O.Logger(3).warning("w")
    assert out.getvalue() == "[14:03:07.5] WARNING: w\n"
