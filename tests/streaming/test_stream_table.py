"""The process-data stream table: header parsing, row views and counting."""
import datetime

import prettytable
import pytest

from brevant.base import Ostrel as O

STAMP = datetime.datetime(2024, 5, 1, 12, 30, 45, 250000)


def table(headers, *rows):
    t = O.ProcessDataStreamTable(headers)
    for row in rows:
        t.add_row(row)
    return t


def test_raw_stream():
    t = table(["time", "PD (bytes)"], [STAMP, O.toHexDelim(b"\x01\xff", " ")], [STAMP, "02 00"])
    assert isinstance(t, prettytable.PrettyTable)
    assert (t.types, t.names, t.isRaw, t.isDict) == (["bytes"], ["PD"], True, False)
    assert t.values == ["01 FF", "02 00"] and t.headerNames == ["time", "PD (bytes)"]
    assert "01 FF" in t.get_string()


def test_record_stream():
    t = table(["time", "a (StringT)", "b (ArrayT)"], [STAMP, "x", [1, 2]])
    assert (t.isDict, t.isRaw, t.names, t.types) == (True, False, ["a", "b"], ["StringT", "ArrayT"])
    assert t.values == [{"a": "x", "b": [1, 2]}]


def test_duplicate_item_names_keep_the_later_cell():
    t = table(["time", "a (IntegerT)", "a (x) (IntegerT)", "a (BooleanT)"], [STAMP, 1, 2, 3])
    assert t.names == ["a", "a (x)", "a"]
    assert t.values == [{"a": 3, "a (x)": 2}]


@pytest.mark.parametrize("header, name, type_", [
    ("Level (max) (StringT)", "Level (max)", "StringT"),
    ("Temperature (°C) (Float32T)", "Temperature (°C)", "Float32T"),
    ("x () trailing", "x", ""),
])
def test_header_parsing(header, name, type_):
    t = O.ProcessDataStreamTable(("time", header))
    assert (t.names, t.types) == ([name], [type_])


def test_headers_without_type_fail():
    for header in ("Level", "Level(StringT)"):
        with pytest.raises(AttributeError):
            O.ProcessDataStreamTable(["time", header])
    with pytest.raises(TypeError):
        O.ProcessDataStreamTable(iter(["time", "a (b)"]))


def test_single_value_column():
    t = table(["time", "v (UIntegerT)"], [STAMP, 7])
    assert (t.isRaw, t.isDict, t.values) == (False, False, [7])


def test_empty_and_time_only_tables():
    t = table(["time", "v (UIntegerT)"])
    assert (len(t), t.count, t.datetimes, t.times, t.timesStr, t.values) == (0, 0, [], [], [], [])
    assert t.headerNames == ["time", "v (UIntegerT)"]
    only = table(["time"], ["12:00"])
    assert (only.names, only.types, only.isDict) == ([], [], False)
    with pytest.raises(IndexError):
        only.isRaw
    with pytest.raises(IndexError):
        only.values


def test_time_views():
    t = table(["time", "v (UIntegerT)"], [STAMP, 1], [STAMP.time(), 2], ["12:00:01.5", 3])
    assert t.datetimes == [STAMP, STAMP.time(), "12:00:01.5"]
    assert t.times == [STAMP.time(), STAMP.time(), "12:00:01.5"]
    assert t.timesStr == [str(STAMP), str(STAMP.time()), "12:00:01.5"]


def test_views_follow_appended_rows_and_parsing_stays_fixed():
    t = table(["time", "v (UIntegerT)"])
    values = t.values
    t.add_row([STAMP, 1])
    assert values == [] and t.values == [1] and len(t) == t.count == 1
    t.field_names = ["t", "w (StringT)"]
    assert t.names == ["v"] and t.types == ["UIntegerT"]
    assert t.names is t.names


def test_documentation():
    assert O.ProcessDataStreamTable.__doc__.startswith(
        "Process data stream table returned by :meth:`brevant.Talvox.Talvox.streamProcessDataStop`")
    assert O.ProcessDataStreamTable.isDict.__doc__ == "Stream cointains record data (dict)"
    assert O.ProcessDataStreamTable.count.__doc__.startswith("Number of entries (int)")
