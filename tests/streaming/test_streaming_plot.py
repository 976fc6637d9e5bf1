"""The live plot of a stream on the non-interactive Agg backend: the plot
configuration's forms and their figures, axes and lines, the checks of its
value names, and the update of the lines with the samples of each reading."""
import math

import pytest

from brevant.base import _PelvaneBase as pb
from fake_stream import PdHost, arm

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def start_plot(m, plot, iodd=None, **kw):
    """Start a hardware stream with this plot and stop it at once: the plot
    entries stay as the start made them."""
    m.startResult = (0, 1000)
    m.streamProcessDataStart(1, plot=plot, iodd=iodd, **kw)
    m.streamProcessDataStop()
    return m._pdPlot


def shape(entries):
    return [(type(e[0]).__name__,) + tuple(e[1:]) for e in entries]


@pytest.mark.parametrize("plot,desc,expected,axes", [
    (True, PdHost.RECORD, [("Line2D", "index", "Temperature"), ("Line2D", "index", "Status")],
     2),
    (True, PdHost.SINGLE, [("Line2D", "index", "value")], 1),
    ("Temperature", PdHost.RECORD, [("Line2D", "index", "Temperature")], 1),
    (["Temperature", "Status"], PdHost.RECORD,
     [("Line2D", "index", "Temperature"), ("Line2D", "index", "Status")], 2),
    ([[None, "time", "value"], (None, None, "value", 5)], PdHost.SINGLE,
     [("Line2D", "time", "value"), ("Line2D", None, "value", 5)], 1),
])
def test_plot_forms(sm, plot, desc, expected, axes):
    entries = start_plot(sm, plot, PdHost(desc))
    assert shape(entries) == expected
    figure = entries[0][0].figure
    assert len(figure.axes) == axes
    assert [e[0].axes.get_ylabel() for e in entries] == [e[2] for e in expected]
    line = entries[0][0]
    assert math.isnan(line.get_xdata()[0]) and line.get_marker() == "." \
        and line.get_linestyle() == "-"


def test_figure_number_and_x_window(sm):
    entries = start_plot(sm, 2, PdHost(PdHost.RECORD))
    assert plt.fignum_exists(2) and len(plt.figure(2).axes) == 2
    assert {e[0].figure.number for e in entries} == {2}
    (entry,) = start_plot(sm, [None, None, "value", 100])
    assert entry[0].axes.get_xlim() == (1, 100)


def test_existing_figure_and_axes(sm):
    fig, (a1, a2) = plt.subplots(2, 1)
    entries = start_plot(sm, fig, PdHost(PdHost.RECORD))
    assert [e[0].axes for e in entries] == [a1, a2]
    (entry,) = start_plot(sm, [a2, "index", "value"])
    assert entry[0].axes is a2


@pytest.mark.parametrize("plot,desc,text", [
    ([None, "Voltage", "value"], PdHost.RECORD, "Invalid data name: 'Voltage'"),
    ([None, "time", "value"], PdHost.RECORD, "Invalid data name: 'time'"),
    ([None, "index", "Temperature"], None, "Invalid data name: 'Temperature'"),
    ("Distance", PdHost.SINGLE, "Invalid data name: 'Distance'"),
    ([None, "index"], None, "Invalid plot entry"),
    ([("fig", "index", "value")], None, "Invalid plot target: 'fig'"),
])
def test_invalid_configurations(sm, plot, desc, text):
    with pytest.raises(ValueError, match=text):
        sm.streamProcessDataStart(1, plot=plot, iodd=PdHost(desc) if desc else None)
    assert sm._pdTimer is None and sm.events == 0


def test_matlab_naming(sm):
    desc = {"type": "RecordT", "name": "PD", "record": {
        "Temp value": {"type": "IntegerT"}, "Level": {"type": "UIntegerT"}}}
    with pytest.raises(ValueError, match="Invalid data name: 'Temp_value'"):
        sm.streamProcessDataStart(1, plot=True, iodd=PdHost(desc), matlabFieldNaming=True)
    entries = start_plot(sm, [None, "index", "Level"], PdHost(desc), matlabFieldNaming=True)
    assert shape(entries) == [("Line2D", "index", "Level")]


# ---------------------------------------------------------------------------
# Update


def plotted(window=0, x=None, y="value"):
    fig, ax = plt.subplots()
    line = ax.plot([math.nan], [math.nan], ".-", color="red")[0]
    return [line, x, y, window] if window is not None else [line, x, y]


def feed(m, n, first):
    m.push(*[bytes([first + i]) for i in range(n)])
    return m.readStreamProcessData()


def test_window_keeps_the_latest_samples(sm):
    keyed, counted = plotted(50, "index"), plotted(50, None)
    arm(sm, plot=[keyed, counted])
    assert feed(sm, 20, 0) == 20
    assert list(keyed[0].get_ydata()) == list(range(20))
    assert list(keyed[0].get_xdata()) == list(range(1, 21))
    assert list(counted[0].get_xdata()) == list(range(1, 21))
    feed(sm, 40, 20)
    assert list(keyed[0].get_ydata()) == list(range(10, 60))
    assert list(counted[0].get_xdata()) == list(range(1, 51))
    feed(sm, 70, 60)
    assert list(keyed[0].get_ydata()) == list(range(80, 130))
    assert list(keyed[0].get_xdata()) == list(range(81, 131))
    # The new lines keep the look of the first and stay on their axes.
    assert keyed[0].get_color() == "red" and len(keyed[0].axes.lines) == 1


def test_no_window_appends(sm):
    entry = plotted(None, "index")
    arm(sm, plot=[entry])
    feed(sm, 3, 1)
    assert list(entry[0].get_ydata()) == [1, 2, 3]
    assert sm.readStreamProcessData() == 0
    feed(sm, 2, 4)
    assert list(entry[0].get_ydata()) == [1, 2, 3, 4, 5]
    assert list(entry[0].get_xdata()) == [1, 2, 3, 4, 5]


def test_drawing_failure_is_a_warning(sm, host):
    entry = plotted(0, "time")
    arm(sm, plot=[entry])

    def broken():
        raise RuntimeError("display gone")

    entry[0].figure.canvas.draw = broken
    assert feed(sm, 2, 1) == 2
    assert host._logger.texts("warning") == ["Failed to update plot drawing: display gone"]
    assert len(entry[0].get_xdata()) == 2


def test_stop_waits_through_the_plotting_library(sm, monkeypatch):
    pauses = []

    class Pyplot:
        def __getattr__(self, name):
            return getattr(plt, name)

        def pause(self, seconds):
            pauses.append(seconds)
            plt.pause(seconds)

    monkeypatch.setattr(pb, "plt", Pyplot())
    sm.startResult = (-1, 10)
    sm.streamProcessDataStart(1, plot=True, sampleTimeMs=10)
    table = sm.streamProcessDataStop(maxNumber=3)
    assert len(table) == 3 and pauses and set(pauses) == {0.02}
    ydata = list(sm._pdPlot[0][0].get_ydata())
    assert ydata[:3] == [0x01A401, 0x01A402, 0x01A403]
