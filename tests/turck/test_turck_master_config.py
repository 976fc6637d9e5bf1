"""TurckIpMasterDriver: port configuration, port activation, ISDU parameter
access, identification, statistics and diagnostics, and the TurckIp device
driver, against the fake Turck master."""
import time as real_time
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.turck_master import ISDU, PORT_CONFIG
from turck_rig import general

M = pb.IoddMasterDriver
Mode, Dio, DS, Insp = M.Mode, M.DioMode, M.DataStorageCfg, M.InspectionLevel


def block(fake, port):
    return bytes(fake.port_config[6 + 16 * port:22 + 16 * port])


def writes(fake, address):
    return [r[3] for r in fake.requests_of(address, 0x48)]


# ---------------------------------------------------------------------------
# Port configuration

def test_port_configuration_decodes(master, fake):
    cfg = fake.port_config
    cfg[6] = 0x05
    cfg[22], cfg[24] = 0x74, 0xFF
    cfg[38], cfg[46:51] = 0x34, bytes([1, 2, 3, 4, 5])
    cfg[4] = 0x08          # pin 2 of port 1 is an output
    cfg[2] = 0x02          # overcurrent reset of port 0
    cfgs = master.getPortConfigs()
    assert (cfgs[0]["modeCQ"], cfgs[0]["inspLevel"], cfgs[0]["DS"]) == \
        (Mode.OPERATE, Insp.FAMILY_COMPATIBLE, DS.UPLOAD_DOWNLOAD)
    assert cfgs[0]["special"]["manual output reset on overcurrent"] is True
    assert cfgs[1]["modeCQ"] == Mode.SIO_INPUT and cfgs[1]["DS"] == DS.DISABLED
    assert cfgs[1]["modeDIO"] == Dio.OUTPUT and cfgs[0]["modeDIO"] == Dio.INPUT
    assert cfgs[1]["iolRev"] == "1.0" and cfgs[1]["special"] == {
        "manual output reset on overcurrent": False, "quickStartup": True,
        "diag on PDin invalid": False, "diag deactivate": "yes",
        "data mapping PDin": "rotate all", "data mapping PDout": "rotate all"}
    assert (cfgs[2]["modeCQ"], cfgs[2]["vid"], cfgs[2]["did"]) == (Mode.SIO_INPUT, 513, 0x50403)
    assert cfgs[3]["status"] == "ok" and cfgs[3]["inBytes"] is None
    assert master._portModes == [Mode.OPERATE, Mode.SIO_INPUT, Mode.SIO_INPUT, Mode.OPERATE]
    assert master.getPortMode(1) == Mode.SIO_INPUT
    with pytest.raises(Ostrel.DriverException, match="out of range"):
        master.getPortConfig(4)


@pytest.mark.parametrize("kwargs, text", [
    ({"pinCQ": Mode.INACTIVE}, "Turck only supports OPERATE, SIO_INPUT and SIO_PARAM_INPUT"),
    ({"pinCQ": Mode.OPERATE, "dsCfg": DS.ENABLED}, "Turck does not support ENABLED"),
    ({"pinDIO": Dio.DISABLED}, "Turck only supports DI/DO for DIO port mode"),
])
def test_refused_settings_change_nothing(master, fake, kwargs, text):
    before, cache = bytes(fake.port_config), bytes(master._portCache)
    with pytest.raises(Ostrel.NotSupportedError, match=text):
        master.setPortConfig(0, **kwargs)
    assert writes(fake, PORT_CONFIG) == []
    assert bytes(fake.port_config) == before and bytes(master._portCache) == cache


def test_settings_not_given_stay_as_the_master_holds_them(master, fake):
    fake.port_config[6:22] = bytes([0x43, 9, 0x31, 1, 2, 3, 4, 5, 0x3D, 0x01, 1, 2, 3, 7, 8, 9])
    master.getPortConfigs()
    master.setPortConfig(0, None, None, 32, 32, None, None, None, None, None)
    assert block(fake, 0) == bytes([0x43, 9, 0x31, 1, 2, 3, 4, 5, 0x3D, 0x01, 1, 2, 3, 7, 8, 9])
    # Pin 2 of port 1 as output: bit 3 of head byte 4, nothing else.
    fake.port_config[4] = 0x51
    master.getPortConfigs()
    master.setPortConfig(1, pinDIO=Dio.OUTPUT, dsCfg=None, iolVer=None, inspLevel=None,
                         vid=None, did=None)
    assert fake.port_config[4] == 0x59
    # The defaults: no validation, data storage off, revision 1.1, IDs 0; a
    # level is kept only in IO-Link mode.
    master.setPortConfig(0, Mode.SIO_INPUT, inspLevel=Insp.IDENTICAL)
    assert block(fake, 0)[0] == 0x74 and block(fake, 0)[2] == 0x30
    assert block(fake, 0)[8:13] == bytes(5)


def test_pin2_beyond_port_3_is_refused(base, peers):
    fake = peers("127.0.0.42", ports=8)
    master = base.getMaster(fake.host, general(), connect=True)
    assert master.numPorts == 8
    assert master.getPortConfig(5)["modeDIO"] == Dio.NOT_SUPPORTED
    with pytest.raises(Ostrel.NotSupportedError, match="port 5"):
        master.setPortConfig(5, pinDIO=Dio.OUTPUT)
    master.setPortConfig(5, Mode.SIO_INPUT)
    assert block(fake, 5)[0] & 0x0F == 4


def test_batched_changes_survive_a_reader_and_a_failed_write(master, fake):
    master.setPortConfig(0, Mode.SIO_INPUT, lastPort=False)
    master.getPortConfigs()              # another caller reads in between
    master.setPortConfig(1, Mode.SIO_INPUT, lastPort=False)
    master.getPortMode(3)
    master.setPortConfig(2, Mode.SIO_PARAM_INPUT)
    assert len(writes(fake, PORT_CONFIG)) == 1
    assert [fake.mode(p) for p in range(4)] == [4, 4, 8, 0]
    # A write the master refuses: the cache keeps what the master holds.
    held = bytes(fake.port_config)
    fake.write_replies[PORT_CONFIG] = b"\x01"
    with pytest.raises(Ostrel.DriverException, match="refused the port configuration"):
        master.setPortConfig(3, Mode.SIO_INPUT)
    assert bytes(master._portCache) == held
    del fake.write_replies[PORT_CONFIG]
    master.setPortConfig(0, Mode.OPERATE, dsCfg=None, inspLevel=None, vid=None, did=None)
    assert [fake.mode(p) for p in range(4)] == [0, 4, 8, 0]


# ---------------------------------------------------------------------------
# Activation and data storage

def test_activation_keeps_validation_and_reports_a_mode_that_did_not_take(master, fake, logger):
    fake.port_config[6:22] = bytes([0x33, 0, 0x01, 0, 0, 0, 0, 0, 0x3D, 0x01, 1, 2, 3, 0, 0, 0])
    fake.port_config[22] = 0x34
    master.getPortConfigs()
    master._activateSetPortConfigs([0, 1], Mode.OPERATE, None, logger, False)
    assert block(fake, 0)[:13] == bytes([0x33, 0, 0x01, 0, 0, 0, 0, 0, 0x3D, 0x01, 1, 2, 3])
    assert fake.mode(1) == 0
    fake.port_config[38] = 0x34
    fake.stuck_ports = {2}
    with pytest.raises(Ostrel.DriverException, match=r"did not take on ports \[2\]"):
        master._activateSetPortConfigs([2, 3], Mode.OPERATE, None, logger, False)
    assert "port 2: repeat port mode setting" in " ".join(logger.texts("debug"))
    assert any("port 2: failed setting port mode" in w for w in logger.texts("warning"))
    master._activateDeactivatePorts([3], False)
    assert fake.mode(3) == 4
    assert master._isPortActive(0) == (True, 0x0A0B0C, "OK")
    assert master._isPortActive(3)[2] == "not connected"
    assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0


@pytest.mark.parametrize("call", [
    lambda m: m.getDataStorage(0),
    lambda m: m.setDataStorage(0, 1, 2, 3, [], b"", b""),
    lambda m: m.dataStorageCommand(0, M.DataStorageCmd.UPLOAD),
])
def test_data_storage_is_refused(master, call):
    with pytest.raises(Ostrel.NotSupportedError, match="^Not supported by this master$"):
        call(master)


# ---------------------------------------------------------------------------
# ISDU

def test_isdu_read_and_write(master, fake):
    stat = master._getStat(1)
    assert master.read(1, 0x40) == b"\x00\x2A"
    assert fake.requests_of(ISDU, 0x48)[-1][3] == bytes.fromhex("0802FE4A03004000")
    assert master.write(1, 0x40, 0, b"\x01\x02", stat) == 0
    assert master.read(1, 0x40, 0, stat) == b"\x01\x02"
    assert len(stat.sendReceiveDuration.samples) == 2


@pytest.mark.parametrize("index, code", [(0x50, 0x8011), (0x41, 0x8023)])
def test_isdu_error_replies(master, fake, index, code, logger):
    fake.devices[2].refuse[(0x41, 0)] = 0x8023
    with pytest.raises(Ostrel.IOLinkException) as err:
        master.read(2, index)
    assert err.value.code == code
    with pytest.raises(Ostrel.IOLinkException):
        master.write(2, 0x41, 0, b"\x00", None)
    assert master.read(2, 0x40) == b"\x00\x2A"


def test_isdu_of_page_needs_an_identified_device(base, peers):
    fake = peers("127.0.0.43")
    fake.devices[0].vid = 0
    master = base.getMaster(fake.host, general(), connect=True)
    before = len(fake.requests_of(ISDU))
    with pytest.raises(Ostrel.IOLinkException) as err:
        master.read(0, 1)
    assert err.value.code == 0x1000 and len(fake.requests_of(ISDU)) == before


def isdu_reads(fake):
    return len(fake.requests_of(ISDU, 0x47))


@pytest.mark.parametrize("empty, late", [(0, 0), (10, 0.025), (14, 0.025), (14, 0)])
def test_isdu_result_is_read_up_to_15_times(base, fake, empty, late):
    # Each poll answered in about 25 ms: the wait is 15 reads 0.02 s apart
    # (the 0.28 s time-out), however long the reads take.
    master = base.getMaster(fake.host, general(), connect=True)
    fake.isdu_empty_polls = empty
    fake.faults = [("late", late)] * (empty + 2) if late else []
    before = isdu_reads(fake)
    assert master.read(1, 0x40) == b"\x00\x2A"
    assert isdu_reads(fake) - before == empty + 1
    fake.faults = []


@pytest.mark.parametrize("empty", [15, 40])
def test_isdu_wait_ends_after_15_empty_reads(base, fake, empty):
    master = base.getMaster(fake.host, general(), connect=True)
    fake.isdu_empty_polls = empty
    fake.faults = [("late", 0.025)] * 16
    before = isdu_reads(fake)
    with pytest.raises(Ostrel.DriverException) as failed:
        master.read(1, 0x40)
    assert str(failed.value) == "Failed to read ISDU port 1, index 64, subIdx 0: returned b''"
    assert isdu_reads(fake) - before == 15
    fake.faults = []


def test_isdu_wait_is_bounded_and_stale_results_are_dropped(base, fake, peers):
    # A time-out of 0.1 s: 6 reads 0.02 s apart.
    master = base.getMaster(fake.host, general(isduTimeout=0.1), connect=True)
    fake.isdu_empty_polls = 5
    assert master.read(1, 0x40) == b"\x00\x2A"
    fake.isdu_empty_polls = 20
    before = isdu_reads(fake)
    with pytest.raises(Ostrel.DriverException, match="^Failed to read ISDU port 1, index 64"):
        master.read(1, 0x40)
    assert isdu_reads(fake) - before == 6
    # The master still runs it; a read of the same port and index is refused
    # while its result is owed (after 6 more reads for it), and goes once the
    # result came.
    before = isdu_reads(fake)
    with pytest.raises(Ostrel.CommException, match="port 1, index 64 still runs"):
        master.read(1, 0x40)
    assert isdu_reads(fake) - before == 6
    fake._isdu_polls = 0
    fake.isdu_empty_polls = 0
    # A result of another request met before ours is not taken for it.
    fake.isdu_stale = [bytes.fromhex("0803FE4A00001000") + b"old"]
    assert master.read(1, 0x40) == b"\x00\x2A"
    other = peers("127.0.0.44")
    slow = base.getMaster(other.host, general(isduTimeout=1.0), connect=True)
    other.isdu_empty_polls = 20
    assert slow.read(1, 0x40) == b"\x00\x2A"


@pytest.mark.parametrize("lost_reply, polls", [(False, 20), (True, 25)])
def test_an_owed_isdu_result_is_not_taken_for_the_next_request(base, fake, lost_reply, polls):
    # The master runs one request at a time and starts the next once the
    # one before has its result; the write's device is slow.
    master = base.getMaster(fake.host, general(isduTimeout=0.28), connect=True)
    fake.isdu_queue, fake.isdu_empty_polls = True, polls
    if lost_reply:
        fake.faults = ["silent"]
    # (A reply lost makes the exchange's own time-out error.)
    with pytest.raises(Exception) as failed:
        master.write(0, 0x60, 0, b"\x05", None)
    assert not isinstance(failed.value, Ostrel.IOLinkException)
    fake.isdu_empty_polls = 0
    answers = []
    for _ in range(5):
        try:
            answers.append(master.read(0, 0x60))
            break
        except Ostrel.CommException as e:
            assert "index 96 still runs on the master" in str(e)
            answers.append("refused")
    assert answers[-1] == b"\x05" and set(answers[:-1]) <= {"refused"}


@pytest.mark.parametrize("shown_after", [0, 2], ids=["at-once", "after-two-reads"])
def test_an_interrupted_isdu_request_is_not_taken_for_the_next(master, fake, monkeypatch,
                                                                 shown_after):
    # Ctrl-C comes in the wait for the write's result.
    def interrupted(seconds):
        raise KeyboardInterrupt
    clock = types.SimpleNamespace(**{n: getattr(real_time, n) for n in dir(real_time)
                                     if not n.startswith("_")})
    clock.sleep = interrupted
    monkeypatch.setattr(pv, "time", clock)
    fake.isdu_empty_polls = 3
    with pytest.raises(KeyboardInterrupt):
        master.write(1, 0x40, 0, b"\x07\x07", None)
    clock.sleep = real_time.sleep
    # The master still shows the write's result when the next request comes,
    # at once or once it has run on.
    fake.isdu_stale = [b""] * shown_after + [bytes.fromhex("0802FE4A00004000")]
    assert master.read(1, 0x40) == b"\x07\x07"
    assert fake.isdu_stale == []


@pytest.mark.parametrize("fault", ["garble", "silent"])
def test_an_isdu_request_whose_exchange_failed_is_not_taken_for_the_next(master, fake, fault):
    # The write reached the master, but its exchange failed on the way back.
    fake.faults = [fault]
    with pytest.raises(Exception) as failed:
        master.write(1, 0x40, 0, b"\x07\x07", None)
    assert not isinstance(failed.value, Ostrel.IOLinkException)
    # The master still shows the write's result when the next request comes.
    fake.isdu_stale = [bytes.fromhex("0802FE4A00004000")]
    assert master.read(1, 0x40) == b"\x07\x07"
    assert fake.isdu_stale == []


@pytest.mark.parametrize("request_", [
    lambda m: m.read(1, 0x40),
    lambda m: m.write(1, 0x40, 0, b"\x01", None),
    lambda m: m._setRead(ISDU, 1, 0x40, 0, None),
])
def test_isdu_request_write_answered_with_data(master, fake, request_):
    fake.write_replies[ISDU] = b"\x01"
    with pytest.raises(Ostrel.DriverException) as err:
        request_(master)
    assert type(err.value) is Ostrel.DriverException
    assert str(err.value) == "Unknown error, please contact support"
    del fake.write_replies[ISDU]
    assert master.read(1, 18) == b"TS-530"


OTHER_PORT = bytes.fromhex("0803FE4A00004000") + b"\x00\x2A"


@pytest.mark.parametrize("stale, empty, shown", [
    ([OTHER_PORT] * 50, 0, OTHER_PORT),     # only results of another port
    ([OTHER_PORT], 50, OTHER_PORT),         # one, then nothing
    ([], 50, b""),                          # nothing at all
])
def test_isdu_failure_shows_the_last_result_read(base, fake, stale, empty, shown):
    master = base.getMaster(fake.host, general(isduTimeout=0.1), connect=True)
    fake.isdu_stale, fake.isdu_empty_polls = list(stale), empty
    with pytest.raises(Ostrel.DriverException) as err:
        master.read(1, 0x40)
    assert str(err.value) == "Failed to read ISDU port 1, index 64, subIdx 0: returned " + repr(shown)


# ---------------------------------------------------------------------------
# Identification, statistics, diagnostics, commands

def test_identification(master, fake, logger):
    assert master.readIdent(0) == (0x013D, 0x0A0B0C, 3.0, "TS-530")
    page = master.readPage1(2)
    assert page[1] == 2 and master.pdInLen[2] == 2
    logger_host = Ostrel.CommonDriverManager.iodd
    logger_host._getIndexVar = lambda i: {"name": "Vendor Name" if i == 16 else "Product Name"} \
        if i in (16, 18, 19) else None
    info = master.getDeviceInfo(0)
    assert set(info.values()) == {"brevant", "TS-530", None}
    assert isinstance(master.getDeviceInfo([0]), list)
    fake.port_config[6] = 0x34
    assert master.getDeviceInfo(0) == {}


def test_statistics_diagnostics_and_names(master, fake):
    fake.diag[1] = bytes([0x48, 0x61])
    cmds = master.commands
    assert cmds.getNames() == ("configNames", "discoveryBlink", "getDiagnostics", "getStatistics")
    stats = cmds.getStatistics(2)
    assert len(stats) == 13 and stats["Number of sent frames"] == 102
    assert stats["Number of sent Wakeup-Sequences"] == 3
    assert stats["Status DataLink"] == "operate (0x04)" and stats["Status DataStorage"] == "ready (0x04)"
    assert len(cmds.getStatistics()) == 4
    assert cmds.getDiagnostics(1) == dict.fromkeys(
        ["No device", "Invalid PD in", "Error DS", "Wrong cycle time", "Wrong device"], True)
    assert not any(cmds.getDiagnostics(0).values())
    assert master._readDiagWrongDev(1) and not master._readDiagWrongDev(0)
    fake.datalink[3] = 3
    assert master._readStatisticsStatusPreop(3) and not master._readStatisticsStatusPreop(0)
    assert cmds.configNames() == {"Name": "master-1"}
    cmds.configNames({"NAME": "cell-7"})
    assert fake.name == "cell-7" and cmds.configNames("") == {"Name": "cell-7"}
    assert pv.TurckIpMasterDriver.TurckMasterCommands._statusValue({4: "operate"}, 9) == "unknown (0x09)"


# ---------------------------------------------------------------------------
# The device driver end to end

def test_device_driver_end_to_end(master, fake, logger, manager):
    host = Ostrel.CommonDriverManager.iodd
    dev = pv.TurckIp(master, 1, host)
    assert dev.connect() is True
    assert (dev.vendorId, dev.deviceId) == (0x013D, 0x0A0B0C)
    assert dev.read(0x40) == b"\x00\x2A"
    assert dev.write(0x40, 0, b"\x07\x08") == 0 and dev.read(0x40) == b"\x07\x08"
    with pytest.raises(Ostrel.IOLinkException):
        dev.read(0x99)
    assert dev.hasIolink() == 2
    fake.datalink[1] = 3
    assert dev.hasIolink(diag=True) == 1
    host._getIndexVar = lambda index: {"name": "Product Name"} if index == 18 else None
    assert '"productName": "TS-530"' in dev.__repr__()
    dev.disconnect()
    with pytest.raises(Ostrel.NotConnectedException):
        dev.read(0x40)


def test_connect_activates_ports_that_run_no_io_link(base, fake, peers, manager):
    for p in range(4):
        fake.port_config[6 + 16 * p] = 0x34
    fake.port_config[6 + 8:6 + 13] = bytes([0x3D, 0x01, 1, 2, 3])
    master = base.getMaster(fake.host, general(), connect=True)
    assert [fake.mode(p) for p in range(4)] == [0] * 4
    assert master._portModes == [Mode.OPERATE] * 4
    assert block(fake, 0)[8:13] == bytes([0x3D, 0x01, 1, 2, 3])
    # A port that does not take the mode fails the connect, which leaves
    # nothing behind.
    stuck = peers("127.0.0.46")
    for p in range(4):
        stuck.port_config[6 + 16 * p] = 0x34
    stuck.stuck_ports = {1}
    with pytest.raises(Ostrel.DriverException, match=r"did not take on ports \[1\]"):
        base.getMaster(stuck.host, general(), connect=True)
    assert not manager.checkMasterDriver(stuck.host)


def test_isdu_request_head_and_master_refusal(master, fake):
    assert pv.TurckIpMasterDriver._rwIdent(0, 0x1234, 5, 3) == bytes.fromhex("0801FE4A03123405")
    # The master's own refusal names no port and index: its code stands at
    # bytes 8 and 9.
    fake.isdu_stale = [bytes.fromhex("0800FE4A01FFFF00801100")]
    with pytest.raises(Ostrel.IOLinkException) as err:
        master.read(0, 0x40)
    assert err.value.code == 0x8011
    fake.isdu_stale = [bytes.fromhex("0800FE4A01FFFF00801100")]
    assert master._readBack(ISDU, 0, 0x40, 0, None, errNone=True) is None
    fake.diag[2] = b"\x00\x40"
    host = type("Host", (), {"port": (fake.host, 2)})()
    assert master.isWrongDevice(host) is True
