"""The read view of a block download that the host's check receives."""
import types

from brevant.base import _Mirtane as M
from host.sim_device import CONFIG, SETPOINT, sensor_device
from host.sim_master import make_core


class RecordingHost:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args: self.calls.append((name, args)) or name


def test_view_forwards_to_the_host_with_the_collected_set():
    host, block = RecordingHost(), {64: b"\x01"}
    view = M.SimData(types.SimpleNamespace(iodd=host), block)
    assert view._ioc is host and view._blockdata is block
    assert view.read("Setpoint") == "_readEx"
    assert view.readRaw() == "_readRawEx"
    assert view.help() == "help"
    view.read(66, 2)
    view.readRaw(66, 1)
    view.help("Config", 1, False)
    assert host.calls == [("_readEx", ("Setpoint", 0, block)), ("_readRawEx", ("??", 0, block)),
                          ("help", ("?", 0, True)), ("_readEx", (66, 2, block)),
                          ("_readRawEx", (66, 1, block)), ("help", ("Config", 1, False))]


def test_view_decodes_through_the_iodd_model(capsys):
    core = make_core(sensor_device())
    view = M.SimData(core, {SETPOINT: b"\x01\x2C", CONFIG: b"\x5A\x00"})
    assert view.read(SETPOINT) == 300 and view.read("Config") == {
        "Level": 5, "Mode": 0xA0, "Spare": 0}
    assert view.readRaw(CONFIG, 1) == b"\x05"
    assert view.read(CONFIG, 2) == 0xA0
    assert view.help("Setpoint") == "Setpoint (UIntegerT, 16 bit, rw)"
    assert capsys.readouterr().out == "Setpoint (UIntegerT, 16 bit, rw)\n"
