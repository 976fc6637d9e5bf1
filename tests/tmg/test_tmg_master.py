"""TmgMasterDriver against a fake TMG master: construction, port command, mode
query, port configuration, activation hooks, parameters, identification,
digital I/O routing and events."""
import pytest

from brevant.base import Ostrel
from fake_tmg_master import TMG, MD, Mode, DioMode, FakeTmgMaster, sent
from peers.tmg_master import Device, reply, telegram

DriverException = Ostrel.DriverException
DsCfg, Insp, IolVer = MD.DataStorageCfg, MD.InspectionLevel, MD.IolVersion


# -- construction and plumbing -------------------------------------------------------

@pytest.mark.parametrize("options, retries", [
    (None, 5), ({}, 5), ({"connectRetries": 0}, 1), ({"connectRetries": -3}, 1),
    ({"connectRetries": 1}, 1), ({"connectRetries": 7}, 7), ({"connectRetries": 2.9}, 2),
    ({"connectRetries": "3"}, 3),
])
def test_construction(peer, clock, logger, stats, registry, options, retries):
    m = FakeTmgMaster(peer, options=options)
    assert m._retries == retries
    assert m._pdByteLenSupport is True
    assert m.numPorts == 4 and m._portModes == [None] * 4 and m._dioModes == [None] * 4


def test_hooks_are_abstract(clock, logger, stats, registry):
    m = TMG(None, "127.0.0.8", None, False, 2)
    for call in (lambda: m._processTMG(b"", None), lambda: m._processTMGmsg(b"", 1),
                 lambda: m._sendTMGdata(b""), lambda: m._recvTMG(None),
                 lambda: m.getDataStorage(0), lambda: m.setDataStorage(0, 1, 2, 3, [], {}, 0),
                 lambda: m._setDataStorageChunk(0, 0, b"", None), lambda: m.read(0, 16)):
        with pytest.raises(Ostrel.NotImplementedAbstract):
            call()


def test_port_numbering(tmg):
    assert tmg._getDioPort(3) == 7
    tmg._checkPortRet(1, 1)
    with pytest.raises(DriverException) as e:
        tmg._checkPortRet(1, 2)
    assert e.value.message == "Invalid port data. Please send report!"


@pytest.mark.parametrize("port, cmd, tlg", [
    (0, TMG.PortCommand.INACTIVE, "07 00 02 01 00 00 00"),
    (3, TMG.PortCommand.RESTART, "07 00 02 01 03 00 09"),
    (2, TMG.PortCommand.OPERATE, "07 00 02 01 02 00 08"),
])
def test_port_command(tmg, peer, stats, port, cmd, tlg):
    assert tmg._setCommand(port, cmd) == 0
    assert sent(peer) == [tlg]
    assert len(stats.devices[port].sendReceiveDuration.samples) == 1


def test_events_before_the_answer_are_not_the_answer(tmg, peer):
    peer.unsolicited.append(telegram(0x04, bytes(8)))
    assert tmg.getMode(0)["ActualMode"] == "inactive"
    assert len(tmg.events) == 1


# -- mode query --------------------------------------------------------------------------

@pytest.mark.parametrize("raw, device, record", [
    (12, True, {"DeviceID": 0x045678, "VendorID": 0x0123, "MasterCycleTime": "3.0ms",
                "ActualMode": "io-link"}),
    (1, True, {"DeviceID": 0x045678, "VendorID": 0x0123, "MasterCycleTime": "3.0ms",
               "ActualMode": "io-link"}),
    (3, False, {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none",
                "ActualMode": "sio_input"}),
    (10, False, {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none",
                 "ActualMode": "preoperate_fallback"}),
    (15, False, {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none",
                 "ActualMode": "unknown"}),
])
def test_get_mode(tmg, peer, stats, raw, device, record):
    if device:
        peer.plug(2)
    peer.set_mode(2, raw)
    got = tmg.getMode(2)
    assert got == record
    assert list(got) == ["DeviceID", "VendorID", "MasterCycleTime", "ActualMode"]
    assert sent(peer) == ["05 00 02 0e 02"]
    assert stats.devices[2].sendReceiveDuration.samples


def test_get_mode_of_an_inactive_port_ignores_its_identity_bytes(tmg, peer):
    peer.answer_next(reply(0x0E, 1, bytes([0, 0, 0x1E, 0, 0, 1, 2, 3, 4, 5])))
    assert tmg.getMode(1) == {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none",
                              "ActualMode": "inactive"}


@pytest.mark.parametrize("payload, actual", [(b"\x00\x0c", "unknown"), (b"\x00\x03", "sio_input")])
def test_get_mode_short_payload(tmg, peer, payload, actual):
    peer.answer_next(reply(0x0E, 1, payload))
    assert tmg.getMode(1) == {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none",
                              "ActualMode": actual}


# -- port configuration -------------------------------------------------------------------

OPERATE_PORT1 = ("24 00 02 0f 01 00 0c 11 " + "00 " * 26 + "20 20").strip()


def test_set_port_config_operate(tmg, peer, clock):
    peer.plug(1)
    tmg.setPortConfig(1, Mode.OPERATE, lastPort=False)
    assert sent(peer) == [OPERATE_PORT1, "05 00 02 0e 01"]
    assert tmg._portModes[1] == Mode.OPERATE and tmg._portsActivated[1] is True
    assert tmg._inspLevels[1] == ()
    assert clock.sleeps == []


def test_set_port_config_with_pin2_and_validation(tmg, peer):
    tmg.setPortConfig(1, Mode.INACTIVE, DioMode.OUTPUT, 0, 0, DsCfg.UPLOAD_DOWNLOAD, 0,
                      Insp.IDENTICAL, 0x1234, 0xABCDEF, lastPort=False)
    assert sent(peer) == [
        "24 00 02 0f 01 00 00 00 83 00 00 00 02 12 34 ab cd ef " + "00 " * 16 + "00 00",
        ("24 00 02 0f 05 00 04 " + "00 " * 29).strip()]
    assert tmg._dioModes[1] == DioMode.OUTPUT and tmg._portsActivated[1] is False
    assert tmg._inspLevels[1] == (0x1234, 0xABCDEF)


@pytest.mark.parametrize("mode, inB, outB, iol, sentBytes", [
    (Mode.OPERATE, 0, 0, 17, (32, 32, 0x11)),
    (Mode.PREOPERATE, 0, 0, 0, (32, 32, 0x11)),
    (Mode.OPERATE, 0, 8, 16, (0, 8, 0x10)),
    (Mode.INACTIVE, 0, 0, 0, (0, 0, 0)),
    (Mode.SIO_OUTPUT, 0, 0, 0, (0, 0, 0)),
])
def test_set_port_config_lengths_and_revision(tmg, peer, mode, inB, outB, iol, sentBytes):
    peer.plug(0)
    tmg.setPortConfig(0, mode, None, inB, outB, iolVer=iol, lastPort=False)
    tlg = peer.requests[0]
    assert (tlg[34], tlg[35], tlg[7]) == sentBytes


def test_set_port_config_keeps_what_the_master_holds_for_none(tmg, peer):
    p = peer.ports[2]
    p.mode, p.iolRev, p.inBytes, p.outBytes, p.insp, p.vid, p.did = 15, 0x10, 4, 6, 1, 7, 9
    tmg.setPortConfig(2, None, vid=None, inspLevel=Insp.COMPATIBLE, did=None, lastPort=False)
    codes = [r[3] for r in peer.requests]
    assert codes == [0x10, 0x10, 0x0E, 0x0F]          # one configuration read first
    tlg = peer.requests[-1]
    assert tlg[6] == 15                                # the None mode read back
    assert (tlg[7], tlg[34], tlg[35]) == (0x11, 32, 32)  # the defaults, not the values read
    assert (tlg[12], tlg[13:15], tlg[15:18]) == (1, b"\x00\x07", b"\x00\x00\x09")


@pytest.mark.parametrize("level", [Insp.COMPATIBLE, Insp.IDENTICAL, Insp.FAMILY_COMPATIBLE])
def test_set_port_config_refuses_validation_without_ids(tmg, peer, level):
    with pytest.raises(ValueError) as e:
        tmg.setPortConfig(0, Mode.OPERATE, inspLevel=level, vid=5)
    assert str(e.value) == ('No vendor and device ID specified along with "compatible" '
                            'inspection level')
    assert peer.requests == [] and tmg._portModes[0] is None


def test_set_port_config_refused_by_the_master(tmg, peer):
    peer.answer_next(telegram(0x02, b"\x01\x07"))
    with pytest.raises(DriverException) as e:
        tmg.setPortConfig(1, Mode.OPERATE, DioMode.INPUT, lastPort=False)
    assert e.value.message == "Failed to set port mode."
    assert len(peer.requests) == 1 and tmg._portModes[1] is None


def test_set_port_config_mode_without_code_sends_nothing(tmg, peer):
    with pytest.raises(ValueError):
        tmg.setPortConfig(0, Mode.STARTUP, lastPort=False)
    with pytest.raises(ValueError):
        tmg.setPortConfig(0, Mode.OPERATE, DioMode.NOT_SUPPORTED, lastPort=False)
    assert peer.requests == []


def test_set_port_config_revives_a_port_that_stays_out_of_io_link(tmg, peer, logger):
    peer.plug(3)
    peer.stuck[3] = 0
    tmg.setPortConfig(3, Mode.OPERATE, lastPort=False)
    assert [r[3] for r in peer.requests] == [0x0F, 0x0E, 0x01, 0x01]
    assert sent(peer, 0x01) == ["07 00 02 01 03 00 00", "07 00 02 01 03 00 01"]
    assert logger.texts("warning") == ["127.0.0.7 port 3 IO-Link failed, try to revive"]


@pytest.mark.parametrize("mode, check, reads, sleeps", [
    (Mode.INACTIVE, True, 0, [0.7]),
    (Mode.OPERATE, False, 0, [0.7]),
    (Mode.OPERATE, True, 1, [0.333]),
])
def test_set_port_config_last_port_waits(tmg, peer, clock, mode, check, reads, sleeps):
    peer.plug(0, Device(params={(0, 0): b"\x01" * 16}))
    tmg.setPortConfig(0, mode, check=check)
    assert clock.sleeps == sleeps
    assert len(sent(peer, 0x02)) == reads


def test_get_port_config(tmg, peer, stats):
    peer.plug(1)
    p = peer.ports[1]
    p.detail, p.mode, p.iolRev, p.ds, p.insp, p.vid, p.did = 0, 0x3C, 0x10, 0x82, 2, 0x123, 0x45678
    p.inBytes, p.outBytes, p.dioMode = 2, 3, 4
    p.actual = 12                 # the high nibble of the mode byte is not the mode
    cfg = tmg.getPortConfig(1)
    assert cfg == {"modeCQ": Mode.OPERATE, "modeDIO": DioMode.OUTPUT, "iolRev": "1.0",
                   "DS": DsCfg.DOWNLOAD, "inspLevel": Insp.IDENTICAL, "vid": 0x123,
                   "did": 0x45678, "inBytes": 2, "outBytes": 3, "status": "ok"}
    assert list(cfg)[0] == "modeCQ" and list(cfg)[-1] == "status"
    assert sent(peer) == ["05 00 02 10 01", "05 00 02 10 05", "05 00 02 0e 01"]
    assert len(stats.devices[1].sendReceiveDuration.samples) == 3
    assert tmg._portModes[1] == Mode.OPERATE and tmg._dioModes[1] == DioMode.OUTPUT
    assert tmg._inspLevels[1] == (0x123, 0x45678)


def test_get_port_config_of_an_operate_port_without_device_failed(tmg, peer):
    peer.set_mode(0, 12)
    assert tmg.getPortConfig(0)["status"] == "failed"
    peer.set_mode(0, 0)
    assert tmg.getPortConfig(0)["status"] == "ok"


def test_get_port_mode_is_one_exchange(tmg, peer):
    tmg._dioModes[2] = DioMode.INPUT
    peer.set_mode(2, 3, 2)
    assert tmg.getPortMode(2) == Mode.SIO_INVERTED_INPUT
    cfg = tmg.getPortConfig(2, cqModeOnly=True)
    assert cfg["modeDIO"] is None and cfg["status"] is None
    assert sent(peer) == ["05 00 02 10 02", "05 00 02 10 02"]
    assert tmg._dioModes[2] == DioMode.INPUT


def test_get_port_config_accepts_a_longer_payload(tmg, peer):
    body = bytes([0, 0, 0, 0x11, 0, 0, 0, 0, 0]) + bytes(30) + b"\x05\x06"
    peer.answer_next(reply(0x10, 0, body))
    cfg = tmg.getPortConfig(0, cqModeOnly=True)
    assert (cfg["inBytes"], cfg["outBytes"], cfg["iolRev"]) == (5, 6, "1.1")


# -- activation hooks -----------------------------------------------------------------------

class CountingMaster(FakeTmgMaster):
    """Answers the all-ports process-data read with a given number of blocks."""
    blocks = 0

    def _readProcessData(self, ports, stat, code, pdSel=1, noLock=False):
        self.pdRead = (ports, stat.port, code, pdSel)
        return [b""] * self.blocks


@pytest.mark.parametrize("blocks, ports", [(16, 8), (17, 8), (8, 4), (2, 1)])
def test_get_num_ports(peer, clock, logger, stats, registry, blocks, ports):
    m = CountingMaster(peer, numPorts=0)
    m.blocks = blocks
    m._getNumPorts()
    assert m.pdRead == (None, -1, 10, 0)
    assert m.numPorts == ports
    assert m._status == [0] * (2 * ports) and m._portModes == [None] * ports
    assert logger.texts("debug") == ["127.0.0.7: %d ports detected" % ports]


def test_get_num_ports_unchanged_keeps_the_lists(peer, clock, logger, stats, registry):
    m = CountingMaster(peer)
    m.blocks = 8
    m._portModes[1] = Mode.OPERATE
    m._getNumPorts({})
    assert m._portModes[1] == Mode.OPERATE


@pytest.mark.parametrize("info, master", [
    (None, ""), ({"Product Name": "BL-IOL", "Firmware Version": "2.1"}, "BL-IOL, fw 2.1")])
def test_get_num_ports_without_blocks(peer, clock, logger, stats, registry, info, master):
    m = CountingMaster(peer, numPorts=0)
    m._masterInfo = info
    m._getNumPorts()
    assert m.numPorts == 16
    assert logger.texts("warning") == [
        "Failed to detect number of ports. Either a master firmware not supporting port "
        "number detection or master is malfunctioning. In case of a malfunction (function "
        "failure), please restart the master. Otherwise please report Master: %s. Setting "
        "ports to default number: 16." % master]


def test_get_num_ports_without_blocks_may_refuse(peer, clock, logger, stats, registry):
    m = CountingMaster(peer, numPorts=0)
    with pytest.raises(Ostrel.MasterMalfunctionException):
        m._getNumPorts({"portDetectionFailure": "exception"})
    assert m.numPorts == 0


def test_read_port_modes(tmg, peer):
    for port in range(4):
        peer.set_mode(port, 1)
    assert tmg._readPortModes() is False
    assert tmg._portsActivated == [False] * 4 and tmg._portModes == [Mode.PREOPERATE] * 4
    peer.set_mode(2, 12)
    assert tmg._readPortModes() is True
    assert tmg._portsActivated == [False, False, True, False]


def test_is_port_active(tmg, peer):
    peer.plug(1)
    peer.set_mode(1, 3)
    assert tmg._isPortActive(1) == (False, 0, "sio_input")
    assert tmg._isPortActive(0) == (False, 0, "inactive")
    peer.set_mode(1, 12)
    assert tmg._isPortActive(1) == (True, 0x045678, "io-link")


def test_reactivate_a_port_already_in_io_link(tmg, peer):
    peer.plug(0)
    peer.set_mode(0, 12)
    assert tmg._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0
    assert sent(peer) == ["05 00 02 0e 00"]


def test_reactivate_a_port_that_comes_back(tmg, peer, logger):
    peer.plug(0)
    assert tmg._checkAndReactivateIolinkMode(0, Mode.OPERATE, DsCfg.UPLOAD, 8) == 1
    configs = peer.requests and [r for r in peer.requests if r[3] == 0x0F]
    assert [(c[6], c[8], c[35]) for c in configs] == [(0, 0, 32), (12, 0x81, 8)]
    assert logger.texts("warning") == ["127.0.0.7, port 0: set port mode failed. Retrying..."]


@pytest.mark.parametrize("checkConn, dio", [(False, [1]), (True, [])])
def test_reactivate_a_port_that_never_comes(tmg, peer, logger, checkConn, dio):
    peer.stuck[1] = 0
    assert tmg._checkAndReactivateIolinkMode(1, Mode.OPERATE, checkConn=checkConn) == 0
    assert [r[6] for r in peer.requests if r[3] == 0x0F] == [0, 12, 0]
    assert tmg._dioPorts == dio
    assert logger.texts("warning")[-1] == "127.0.0.7, port 1: port activation failed. Deactivating it."


def test_reactivate_with_check_wants_a_cycle_time(tmg, peer):
    peer.set_mode(2, 12)          # IO-Link, but no device answers: cycle time "none"
    assert tmg._checkAndReactivateIolinkMode(2, Mode.OPERATE) == 0
    assert tmg._checkAndReactivateIolinkMode(2, Mode.OPERATE, checkConn=True) == 0
    assert len(sent(peer, 0x0F)) == 3


class Dev:
    def __init__(self, wrong, lost):
        self.wrong, self.lost = wrong, lost

    def _checkInspectionLevelWrongDev(self):
        return self.wrong

    def _checkLostDev(self):
        return self.lost


@pytest.mark.parametrize("wrong, lost, result", [
    (True, True, False), (True, False, True), (False, False, False), (None, True, None)])
def test_is_wrong_device(tmg, wrong, lost, result):
    assert tmg.isWrongDevice(Dev(wrong, lost)) is result


# -- parameters ----------------------------------------------------------------------------

@pytest.fixture
def device(tmg, peer):
    peer.plug(1, Device(params={(0x1234, 5): b"ABC", (16, 0): b"AB\x00\x00",
                                (18, 0): b"Prod", (21, 0): b"\xff\xfe"}))
    peer.set_mode(1, 12)
    return peer.devices[1]


def test_read(tmg, peer, device, stats):
    assert tmg.read(1, 0x1234, 5) == b"ABC"
    assert tmg.read(1, 0x1234) == b""
    assert sent(peer) == ["08 00 02 02 01 34 12 05", "08 00 02 02 01 34 12 00"]
    assert len(stats.devices[1].sendReceiveDuration.samples) == 2
    own = stats.getDevStatistics(tmg, "mine")
    tmg.read(1, 16, stat=own)
    assert len(own.sendReceiveDuration.samples) == 1


@pytest.mark.parametrize("host, text", [(None, "IO-Link error code 0x8011"),
                                        ("host", "Index not available")])
def test_read_refused_by_the_device(tmg, peer, device, logger, host, text):
    import fake_tmg_master
    iodd = fake_tmg_master.Host(logger) if host else None
    peer.isdu_errors[(1, 99)] = 0x8011
    with pytest.raises(Ostrel.IOLinkException) as e:
        tmg.read(1, 99, iodd=iodd)
    assert e.value.code == 0x8011 and str(e.value.message) == text


def test_write(tmg, peer, device):
    assert tmg.write(0 + 1, 24, 0, b"Tag", None) == 0
    assert sent(peer) == ["0c 00 02 03 01 18 00 00 03 54 61 67"]
    assert device.params[(24, 0)] == b"Tag"
    assert tmg.write(1, 24, 0, bytearray(255), None) == 0
    assert peer.requests[-1][:2] == b"\x08\x01"
    assert tmg.write(1, 24, 1, b"", None) == 0
    assert sent(peer)[-1] == "09 00 02 03 01 18 00 01 00"
    with pytest.raises(DriverException, match="Parameter length exceeded"):
        tmg.write(1, 24, 0, bytes(256), None)
    assert len(peer.requests) == 3


def test_write_refused_and_for_another_port(tmg, peer, device):
    peer.isdu_errors[(1, 2)] = 0x8030
    with pytest.raises(Ostrel.IOLinkException) as e:
        tmg.write(1, 2, 0, b"\x05", None)
    assert e.value.code == 0x8030
    peer.answer_next(reply(0x08, 2))
    with pytest.raises(DriverException, match="Invalid port data"):
        tmg.write(1, 2, 0, b"\x05", None)


def test_device_info(tmg, peer, device, logger):
    peer.isdu_errors[(1, 18)] = 0x8011
    info = tmg.getDeviceInfo(1)
    # 16: zero bytes removed; 18: refused; 21: not UTF-8
    assert info == {"vendorName": "AB", "productName": None, "serialNumber": None}
    assert [r[5] for r in peer.requests_of(0x02)] == [16, 18, 21]
    assert logger.texts("rw") == ["reading index 16", "reading index 18", "reading index 21"]
    debug = logger.texts("debug")
    assert debug[0] == "127.0.0.7, port 1: read device info index 18: Index not available"
    assert debug[1].startswith("127.0.0.7, port 1: read device info index 21: ")


def test_device_info_shapes(tmg, peer, device):
    assert isinstance(tmg.getDeviceInfo(1), dict)
    assert isinstance(tmg.getDeviceInfo((1,)), dict)
    assert len(tmg.getDeviceInfo([1])) == 1
    everything = tmg.getDeviceInfo()
    assert len(everything) == 4 and everything[0] == {} and everything[1]["vendorName"] == "AB"


def test_device_info_reads_only_where_a_device_talks(tmg, peer, device):
    peer.set_mode(2, 12)          # IO-Link without device: no cycle time
    assert tmg.getDeviceInfo(2) == {}
    assert tmg.getDeviceInfo(1, identIndexes=16) == {"vendorName": "AB"}
    assert tmg.getDeviceInfo(1, identIndexes=[17, 19]) == {}   # the host defines neither
    assert len(peer.requests_of(0x02)) == 1


def test_device_info_without_any_data_is_empty(tmg, peer, device):
    device.params = {}
    assert tmg.getDeviceInfo(1) == {}


# -- digital I/O ------------------------------------------------------------------------------

class PdMaster(FakeTmgMaster):
    """Records the process-data operations the digital I/O hands over."""

    def _readProcessData(self, ports, stat, code, pdSel=1, noLock=False):
        self.pd = ("read", ports, stat, code, pdSel)
        return "pd-in"

    def _writeProcessData(self, ports, pdOut, stat, code=11, pdSel=1):
        self.pd = ("write", ports, pdOut, stat, code, pdSel)
        return "written"

    def _writeProcessDataAll(self, portsPd, pdOut, portsDo, dOut, stat, code=11, pdSel=1):
        self.pd = ("all", portsPd, pdOut, portsDo, dOut, stat, code, pdSel)
        return "written all"


@pytest.fixture
def pd(peer, clock, logger, stats, registry):
    return PdMaster(peer)


@pytest.mark.parametrize("call, args, recorded", [
    ("readDigitalInput", (1, "s"), ("read", 1, "s", 10, 2)),
    ("getWriteDigitalOutput", (None, "s"), ("read", None, "s", 10, 2)),
    ("readSioInput", ([0, 2], "s"), ("read", [0, 2], "s", 10, 3)),
    ("getWriteSioOutput", (1, "s"), ("read", 1, "s", 10, 3)),
    ("writeDigitalOutput", (1, True, "s"), ("write", 1, True, "s", 11, 2)),
    ("writeDigitalOutput", (None, 0, "s"), ("all", [], None, None, 0, "s", 11, 2)),
    ("writeSioOutput", (2, 1, "s"), ("write", 2, 1, "s", 11, 3)),
    ("writeSioOutput", ([0, 1], [1, 0], "s"), ("all", [0, 1], [1, 0], [], None, "s", 11, 3)),
    ("writeSioOutput", ([3], 1, "s"), ("write", [3], 1, "s", 11, 3)),
])
def test_digital_io_routing(pd, call, args, recorded):
    getattr(pd, call)(*args)
    assert pd.pd == recorded


def test_single_port_master_writes_pin2_per_port(peer, clock, logger, stats, registry):
    peer.numPorts = 1
    m = PdMaster(peer, numPorts=1)
    m.writeDigitalOutput(None, 1, None)
    assert m.pd == ("write", [0], 1, None, 11, 2)


# -- events -------------------------------------------------------------------------------------

@pytest.mark.parametrize("port, result", [
    (5, (1, "ev", True)), (4, (0, "ev", True)), (3, (3, "ev", False)), (9, (5, "ev", True)),
    (None, (None, "ev", False))])
def test_dio_event_ports(tmg, port, result):
    assert tmg._processDioEvent(port, "ev") == result
    assert tmg._processDioEvent(None, None) == (None, None, False)


def test_master_events():
    table = TMG.getMasterEventDef()
    assert table is pv_table()
    assert [TMG.isMasterEventCode(c) for c in (16, 72, 1, 28, 73)] == [True, True, False, False,
                                                                       False]
    EventMode = MD.__module__ and __import__("brevant.base._PelvaneBase",
                                             fromlist=["Pelvane"]).Pelvane.EventMode
    assert TMG.getMasterEventName(2) == "a frame with a CRC error has been received"
    assert TMG.getMasterEventName(2, EventMode.APPEARED) == TMG.getMasterEventName(2)
    assert TMG.getMasterEventName(16) == ("Device has been disconnected: line break / "
                                          "device is in operate")
    assert TMG.getMasterEventName(16, EventMode.DISAPPEARED) == \
        "Device has been disconnected: device is in operate"
    assert TMG.getMasterEventName(16, EventMode.APPEARED) == \
        "Device has been disconnected: line break"
    assert TMG.getMasterEventName(1) == ""


def pv_table():
    from brevant.base import _PelvaneBase
    return _PelvaneBase.CommonMasterDriver._masterEvents["TMG"]
