"""System commands, block parameterisation, the data-storage command and the
parameter checksum of the simulated device."""
import zlib

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P
from host.sim_device import CONFIG, PASSWORD, PLAIN, SETPOINT, sensor_device
from host.sim_master import make_core

PS = M.SimCore.ParamState
DSCfg = P.IoddMasterDriver.DataStorageCfg
RESET, UPLOAD_REQUEST = 0x80, 0x81
BREAK, UP_START, UP_END, DOWN_START, DOWN_END, DOWN_STORE = 0x06, 0x01, 0x02, 0x03, 0x04, 0x05


@pytest.fixture
def core():
    return make_core(sensor_device())


def command(core, cmd):
    return core.write(2, 0, bytes([cmd]))


def iolink_error(text):
    return pytest.raises(Ostrel.IOLinkException, match="^%s$" % text)


# -- system commands -----------------------------------------------------------

def test_command_must_be_listed_by_the_iodd():
    core = make_core(sensor_device(systemCommands=(0x01, 0x02)))
    core.data[SETPOINT] = b"\x00\x05"
    with iolink_error("Function not available") as info:
        core._execSysCmd(RESET)
    assert info.value.code == 0x8035
    # The host's value check is the first to refuse an unlisted command.
    with iolink_error("Parameter value out of range"):
        command(core, RESET)
    with iolink_error("Function not available"):
        core.write(2, 0, bytes([RESET]), True, False)
    assert core.data[SETPOINT] == b"\x00\x05"


def test_device_reset(core):
    calls = []
    core.setWriteCallback(-1, 0, lambda *a: calls.append(a[2]))
    core.write(SETPOINT, 0, b"\x00\x05")
    command(core, DOWN_START)
    core.write(CONFIG, 0, b"\x10\x00")
    command(core, RESET)
    assert SETPOINT not in core.data and core._blockWriteData == {}
    assert core._blockparamState is PS.INACTIVE and core.read(SETPOINT) == b"\x00\x64"
    core.write(SETPOINT, 0, b"\x00\x06")
    assert calls == [SETPOINT, 2, CONFIG, 2, SETPOINT]


@pytest.mark.parametrize("cmd", [BREAK, UP_END, DOWN_END])
def test_end_commands_need_an_active_block(core, cmd):
    with iolink_error("Function temporarily unavailable") as info:
        command(core, cmd)
    assert info.value.code == 0x8036 and core._blockparamState is PS.INACTIVE


def test_block_download_takes_writes_over_at_its_end(core):
    core.write(SETPOINT, 0, b"\x00\x05")
    command(core, DOWN_START)
    core.write(SETPOINT, 0, b"\x00\x07")
    core.write(CONFIG, 1, b"\x03")
    assert core.read(SETPOINT) == b"\x00\x05" and CONFIG not in core.data
    command(core, DOWN_END)
    assert core.read(SETPOINT) == b"\x00\x07" and core.data[CONFIG] == b"\x30\x00"
    assert core._blockparamState is PS.INACTIVE and core._blockWriteData == {}


def test_host_check_sees_the_collected_set(core):
    seen = []

    def check(view):
        assert type(view) is M.SimData and view._blockdata is core._blockWriteData
        seen.append((view.read(SETPOINT), view.readRaw(SETPOINT), view.read("Config", 1)))
        return True
    core.setBlockParamWriteCheckDataCallback(check)
    command(core, DOWN_START)
    core.write(SETPOINT, 0, b"\x00\x07")
    core.write(CONFIG, 0, b"\x20\x00")
    command(core, DOWN_END)
    assert seen == [(7, b"\x00\x07", 2)]
    assert core.data[SETPOINT] == b"\x00\x07"


def test_refused_download_is_reported_and_discarded(core):
    core.write(SETPOINT, 0, b"\x00\x05")
    core.setBlockParamWriteCheckDataCallback(lambda view: False)
    command(core, DOWN_START)
    core.write(SETPOINT, 0, b"\x00\x07")
    with iolink_error("Inconsistent parameter set") as info:
        command(core, DOWN_END)
    assert info.value.code == 0x8041
    assert core.data[SETPOINT] == b"\x00\x05" and core._blockWriteData == {}
    assert core._blockparamState is PS.INACTIVE
    with iolink_error("Function temporarily unavailable"):
        command(core, DOWN_END)


def test_failing_check_keeps_the_collected_set_for_a_store(core):
    answers = iter([RuntimeError("check failed"), True])

    def check(view):
        answer = next(answers)
        if isinstance(answer, Exception):
            raise answer
        return answer
    core.setBlockParamWriteCheckDataCallback(check)
    command(core, DOWN_START)
    core.write(SETPOINT, 0, b"\x00\x07")
    with pytest.raises(RuntimeError, match="check failed"):
        command(core, DOWN_END)
    assert core._blockparamState is PS.INACTIVE and SETPOINT in core._blockWriteData
    command(core, DOWN_STORE)
    assert core.data[SETPOINT] == b"\x00\x07"


@pytest.mark.parametrize("closing", [[BREAK], [UP_END], [DOWN_START, DOWN_END]])
def test_writes_discarded(core, closing):
    command(core, DOWN_START)
    core.write(SETPOINT, 0, b"\x00\x07")
    for cmd in closing:
        command(core, cmd)
    assert SETPOINT not in core.data and core._blockWriteData == {}


def test_upload_bracket_leaves_writes_at_once(core):
    command(core, UP_START)
    assert core._blockparamState is PS.UPLOAD
    core.write(SETPOINT, 0, b"\x00\x07")
    assert core.data[SETPOINT] == b"\x00\x07"
    command(core, UP_END)
    assert core._blockparamState is PS.INACTIVE


def test_system_and_data_storage_commands_act_during_a_download(core):
    command(core, DOWN_START)
    core.write(3, 1, b"\x01")
    assert core._dsState is PS.UPLOAD and core.data[3][0] == 1
    assert core._blockWriteData == {}


@pytest.mark.parametrize("cfg,stored,asked", [
    (DSCfg.UPLOAD, None, True), (DSCfg.UPLOAD_DOWNLOAD, b"ds", True),
    (DSCfg.DOWNLOAD, None, True), (DSCfg.DOWNLOAD, b"ds", False), (DSCfg.DISABLED, None, False)])
def test_upload_request(core, cfg, stored, asked):
    master = core.master
    master.core.dsConfig[1], master.core.dsData[1] = cfg, stored
    command(core, UPLOAD_REQUEST)
    expected = [(1, P.IoddMasterDriver.DataStorageCmd.UPLOAD, core.iodd)] if asked else []
    assert master.dsCommands == expected


def test_download_store_alone(core):
    views = []
    core.setBlockParamWriteCheckDataCallback(lambda view: views.append(dict(view._blockdata))
                                             or True)
    core.master.core.dsConfig[1] = DSCfg.UPLOAD
    before = dict(core.data)
    command(core, DOWN_STORE)
    assert views == [{}] and len(core.master.dsCommands) == 1
    assert core.data == before | {2: bytes([DOWN_STORE])}


def test_upload_request_without_master(core):
    core.master = None
    assert core._uploadRequest() is None


# -- data-storage command ----------------------------------------------------------

@pytest.mark.parametrize("cmds,state", [([1], PS.UPLOAD), ([1, 2], PS.INACTIVE),
                                        ([3], PS.DOWNLOAD), ([3, 2], PS.INACTIVE),
                                        ([1, 4], PS.INACTIVE), ([5], PS.INACTIVE),
                                        ([3, 5], PS.INACTIVE), ([1, 3], PS.DOWNLOAD)])
def test_data_storage_commands(core, cmds, state):
    for cmd in cmds:
        core.write(3, 1, bytes([cmd]))
    assert core._dsState is state


@pytest.mark.parametrize("cmd", [2, 4])
def test_data_storage_end_needs_a_transfer(core, cmd):
    with iolink_error("Function temporarily unavailable"):
        core._execDsCmd(cmd)
    assert core._dsState is PS.INACTIVE


def test_data_storage_command_must_be_listed(core):
    with iolink_error("Function not available"):
        core._execDsCmd(6)
    core.iodd._variables[3]["record"]["DS Command"]["values"].add(6)
    core._execDsCmd(1)
    core._execDsCmd(6)
    assert core._dsState is PS.UPLOAD


# -- parameter checksum ------------------------------------------------------------

def checksum(core):
    return core.read(3, 4)


def test_checksum_of_the_current_values():
    core = make_core(sensor_device(dsIndexes=[(SETPOINT, 0), (PLAIN, 0)]))
    core.data[SETPOINT], core.data[PLAIN] = b"\x01\x02", b"\x03"
    before = core.data[3]
    assert checksum(core) == zlib.crc32(b"\x01\x02\x03").to_bytes(4, "big")
    after = core.data[3]
    assert after[:6] == before[:6] and after[10:] == before[10:]
    core.write(PLAIN, 0, b"\x04")
    assert checksum(core) == zlib.crc32(b"\x01\x02\x04").to_bytes(4, "big")
    assert core.read(3)[6:10] == checksum(core)


def test_checksum_covers_write_only_parameters():
    core = make_core(sensor_device(dsIndexes=[(PASSWORD, 0)]))
    core.data[PASSWORD] = b"\x09"
    assert checksum(core) == zlib.crc32(b"\x09").to_bytes(4, "big")


def test_checksum_without_a_stored_data_storage_index(core):
    core.write(3, 0, None)
    assert checksum(core) == b"\0\0\0\0"  # the IODD's zero answers; nothing to update
