"""The Turck IP base driver: construction, options, master hand-out, hooks and
UDP discovery against a fake master on loopback."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb
from peers.ip_families import close_driver
from peers.turck_master import DISCOVERY_PORT, UdpResponder, discovery_reply

BD = pv.TurckIpBaseDriver
MASTER = "127.0.0.5"
MAC = bytes.fromhex("0007460A0B0C")
# A one-address network: its broadcast address is the fake master itself.
IFACE = {"addr": MASTER, "netmask": "/32"}
FAST = {"interfaces": [IFACE], "discoverRetries": 1, "udpTimeout": 0.3}


class FakeMaster:
    """Stands in for the master driver that discovery's firmware lookup and
    getMaster make; records what it was made with."""
    made = []
    fail = None

    def __init__(self, baseDrv, address, options=None, connect=False):
        if FakeMaster.fail:
            raise FakeMaster.fail
        FakeMaster.made.append((address, options, connect))
        # Registers itself, refusing a second driver, as a master driver does.
        pb.IoddBaseDriver.commonDrivers.addMasterDriver(address, self)
        self.address = address
        self._masterInfo = {"Firmware Version": "3.2.1", "address": address}

    def getCachedMasterInfo(self):
        return self._masterInfo

    def connected(self):
        return False

    @staticmethod
    def getBaseDriverType():
        return BD

    @staticmethod
    def driverName():
        return "Turck-IP"

    @staticmethod
    def _processMasterEventsState(*args):
        FakeMaster.made.append(("events",) + args)


@pytest.fixture(autouse=True)
def fake_master(monkeypatch):
    FakeMaster.made = []
    FakeMaster.fail = None
    monkeypatch.setattr(pv, "TurckIpMasterDriver", FakeMaster)
    return FakeMaster


@pytest.fixture
def drv(logger, manager, statistics):
    d = BD(None, dict(FAST))
    yield d
    close_driver(d)


@pytest.fixture
def responder():
    made = []

    def start(answers, host=MASTER):
        r = UdpResponder(host, answers)
        made.append(r)
        return r
    yield start
    for r in made:
        r.close()


def test_defaults_and_registration(logger, manager, statistics):
    d = BD(None, {"interfaces": [IFACE]})
    try:
        assert (d._discoverRetries, d._maxConnections, d._httpTimeout, d._udpTimeout) == \
            (3, 10, 10.0, 2.3)
        assert d._udp.getsockname()[1] == 51558 and d._udpport == DISCOVERY_PORT
        assert d._http.connection_pool_kw.get("maxsize", None) in (10, None)
        assert (d._version, d._build, d._datum) == ("1.7.0", "0002", "2025/03/23")
        assert manager.checkBaseDriverActive(BD)
        with pytest.raises(Ostrel.DriverException, match="^Turck-IP already active.$"):
            BD(None, {"interfaces": [IFACE]})
        assert d._active and d._udp is not None
    finally:
        d.close()
    d.close()
    assert not manager.checkBaseDriverActive(BD)
    again = BD(None, {"interfaces": [IFACE]})
    assert manager.checkBaseDriverActive(BD)
    again.close()
    assert BD.driverName() == again.driverName() == "Turck-IP"


class Recorded:
    """Stands in for a transport object: `method` is recorded in `calls`
    under `name` and passed on; everything else is the object's own."""

    def __init__(self, target, method, name, calls):
        self._target = target
        real = getattr(target, method)

        def record(*args, **kwargs):
            calls.append(name)
            return real(*args, **kwargs)
        setattr(self, method, record)

    def __getattr__(self, attr):
        return getattr(self._target, attr)


def test_close_ends_udp_before_http(logger, manager, statistics, monkeypatch):
    d = BD(None, {"interfaces": [IFACE]})
    calls = []
    sock = d._udp
    d._udp = Recorded(sock, "close", "udp", calls)
    d._http = Recorded(d._http, "clear", "http", calls)
    monkeypatch.setattr(manager, "removeBaseDriver",
                        Recorded(manager, "removeBaseDriver", "unregister", calls).removeBaseDriver)
    d.close()
    assert calls == ["udp", "unregister", "http"]
    assert sock.fileno() == -1 and d._udp is None and not d._active
    assert not manager.checkBaseDriverActive(BD)


@pytest.mark.parametrize("key, attr", [
    ("discoverRetries", "_discoverRetries"),
    ("sendRetries", "_sendRetries"),
    ("receiveRetries", "_recvRetries"),
])
@pytest.mark.parametrize("value, expected", [(0, 1), (-2, 1), ("5", 5)])
def test_retry_options_are_at_least_one(drv, key, attr, value, expected):
    drv.refreshOptions({key: value})
    assert getattr(drv, attr) == expected


def test_options_refresh(drv):
    drv.refreshOptions({"maxConnections": "4", "httpTimeout": 3.5, "udpTimeout": 0.7})
    assert (drv._maxConnections, drv._httpTimeout, drv._udpTimeout) == (4, 3.5, 0.7)
    assert drv._udp.gettimeout() == 0.7
    drv.refreshOptions({"timeout": 9})            # not the UDP time-out key
    assert drv._udpTimeout == 0.7
    with pytest.raises(ValueError):
        drv.refreshOptions({"httpTimeout": 1, "maxConnections": "x", "discoverRetries": 7})
    assert drv._httpTimeout == 1 and drv._discoverRetries == 1


def test_pool_size_is_taken_at_construction_only(logger, manager, statistics):
    d = BD(None, {"interfaces": [IFACE], "maxConnections": "4"})
    try:
        assert d._maxConnections == 4
        pool = d._http
        d.refreshOptions({"maxConnections": 8})
        assert d._maxConnections == 8 and d._http is pool
    finally:
        d.close()


def test_failed_construction_frees_the_socket(logger, manager, statistics):
    with pytest.raises(ValueError):
        BD(None, {"interfaces": [IFACE], "maxConnections": "many"})
    assert not manager.checkBaseDriverActive(BD)
    d = BD(None, {"interfaces": [IFACE]})       # the port is free again
    d.close()


def test_get_master_and_master_info(drv, fake_master):
    m = drv.getMaster(MASTER, {"x": 1}, True)
    assert isinstance(m, FakeMaster) and fake_master.made[-1][0] == MASTER
    assert fake_master.made[-1][2] is True
    assert drv.getMasterInfo(MASTER, None) == drv.getMasterInfo(MASTER, None, True)
    assert drv.getMasterInfo(MASTER, None)["address"] == MASTER
    fake_master.fail = OSError("host unreachable")
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match="host unreachable"):
        drv.getMaster(MASTER)
    fake_master.fail = KeyError("other")
    with pytest.raises(KeyError):
        drv.getMaster(MASTER)


def test_event_state_hook_hands_on_the_address_states(drv, fake_master):
    drv._wrongDevice[MASTER] = "wrong"
    drv._lostDevice[MASTER] = "lost"
    assert drv._processMasterEventsState(1, 0xFF22, 3, MASTER, 2) is None
    assert fake_master.made[-1] == ("events", 1, 0xFF22, 3, MASTER, 2, "wrong", "lost")


def test_http_scan_looks_for_the_turck_mac_prefix(drv, monkeypatch):
    seen = []
    monkeypatch.setattr(pb.HttpBaseDriver, "discover",
                        lambda self, *a: seen.append(a) or ["record"])
    assert drv.discoverHttp("127.0.0.9", {"o": 1}) == ["record"]
    assert seen == [("127.0.0.9", {"o": 1}, None, "00:07:46:")]


def test_info_look_ups_leave_no_master_behind(drv, fake_master, manager):
    assert drv.getMasterInfo(MASTER, None)["address"] == MASTER
    assert not manager.checkMasterDriver(MASTER)
    assert drv.getMasterInfo(MASTER, None)["address"] == MASTER    # no "already registered"
    kept = drv.getMaster(MASTER)
    kept._masterInfo = {"cached": True}
    assert drv.getMasterInfo(MASTER, None) == {"cached": True}
    assert manager.getMasterDriver(MASTER) is kept and len(fake_master.made) == 3


def test_hooks_do_nothing(drv):
    assert drv._checkUpdateEvents() is None and drv._checkUpdateEvents(MASTER) is None
    assert drv._checkAndStopStreaming(None) is None


def test_http_helpers_still_reach_the_http_transport(drv, monkeypatch):
    seen = []
    monkeypatch.setattr(pb.HttpBaseDriver, "_reqHttp",
                        lambda self, *a: seen.append(a) or "response")
    assert drv.getHttp("127.0.0.9", None) == "response"
    assert seen[0][0] == "GET" and seen[0][1] == "127.0.0.9"
    assert BD._reqHttp(b"\x01\x00\x2d")[7:10] == b"\x01\x00\x2d"
    assert drv._reqHttp(b"\x01\x00\x2d", write=False)[3] == 0


# ---------------------------------------------------------------------------
# Discovery


def test_request_and_reply_decoding():
    assert BD._reqDiscover() == bytes.fromhex("5E13060302 0101") + bytes(57)
    reply = discovery_reply("10.0.0.1", bytes.fromhex("000746ABCDEF"), "TBEN", "hall 3", rid=7)
    assert BD._decodeDiscover(reply) == ("10.0.0.1", "00:07:46:ab:cd:ef", "TBEN", "hall 3", 7)
    assert BD._decodeIp(b"") == "" and BD._decodeIp(bytes([1, 0, 0, 10])) == "10.0.0.1"


@pytest.mark.parametrize("data, message", [
    (bytes(255), "Invalid data length: "),
    (bytes(257), "Invalid data length: "),
    (b"", "Invalid data length: "),
    (bytes.fromhex("5E13060302") + bytes(251), "Invalid data: "),
])
def test_bad_discovery_replies(data, message):
    with pytest.raises(Ostrel.RequestException) as e:
        BD._decodeDiscover(data)
    assert str(e.value.args[0]) == message + repr(data)


def test_broadcast_discovery(drv, responder):
    r = responder([discovery_reply(MASTER, MAC, "TBEN-S2", "cell 1", rid=9)])
    found = drv.discover()
    assert r.requests == [BD._reqDiscover()]
    assert len(found) == 1
    rec = found[0]
    assert (rec.address, rec.mac, rec.vendorId, rec.deviceId, rec.vendor) == \
        (MASTER, "00:07:46:0a:0b:0c", 317, 0, "Turck")
    assert (rec.productName, rec.productCode, rec.name) == ("TBEN-S2", "TBEN-S2", "cell 1")
    assert rec.serial == "unknown" and rec.fwVersion == "3.2.1"


@pytest.mark.parametrize("mac", ["00:07:46:0A:0B:0C", "0007460A0B0C"])
def test_addressed_discovery_request(drv, responder, mac):
    r = responder([])
    assert drv.discover(MASTER, {"mac": mac}) == []
    req = r.requests[0]
    assert len(req) == 255 and req[4:7] == bytes.fromhex("04010C")
    assert req[20:26] == MAC and req[141] == 0x2D and req[142:148] == bytes.fromhex("00010000006C")
    assert req[:4] == bytes.fromhex("5E130603") and not any(req[7:20] + req[148:])


def test_addressed_discovery_accepts_only_its_request_id(drv, responder):
    responder([discovery_reply(MASTER, MAC, name="other", rid=7),
               discovery_reply(MASTER, MAC, name="ours", rid=0x2D)])
    found = drv.discover(MASTER, {"mac": "00:07:46:0A:0B:0C"})
    assert found.name == "ours"           # one address asked, one record


def test_broadcast_with_request_id_option(drv, responder):
    responder([discovery_reply(MASTER, MAC, name="a", rid=0x2D),
               discovery_reply(MASTER, MAC, name="b", rid=7)])
    assert [r.name for r in drv.discover(None, {"rid": 7})] == ["b"]


def test_malformed_datagrams_are_skipped(drv, responder):
    good = discovery_reply(MASTER, MAC, name="good")
    responder([good[:255], good + b"\x00", bytes.fromhex("5E13060302") + good[5:], good])
    assert [r.name for r in drv.discover()] == ["good"]


def test_firmware_is_read_from_the_sender_not_the_payload(drv, responder, fake_master):
    # The reply claims another address; nothing may connect there.
    responder([discovery_reply("127.0.0.77", MAC, name="liar")])
    found = drv.discover()
    assert [r.address for r in found] == [MASTER]
    assert [m[0] for m in fake_master.made] == [MASTER]


def test_failed_firmware_lookup_gives_an_error_text(drv, responder, fake_master):
    fake_master.fail = Ostrel.DriverException("no answer")
    responder([discovery_reply(MASTER, MAC)])
    assert drv.discover()[0].fwVersion.startswith("Error: ")


@pytest.mark.parametrize("address, options", [
    ("not-an-ip", {"mac": "00:07:46:0A:0B:0C"}),
])
def test_address_that_is_no_ip_sends_nothing(drv, responder, address, options):
    r = responder([])
    assert drv.discoverUdp(address, options, None, options["mac"]) == []
    assert r.requests == []


def test_unknown_mac_sends_nothing(drv, responder, monkeypatch):
    r = responder([])
    looked = []
    monkeypatch.setattr(pb.HttpBaseDriver, "_getMac",
                        staticmethod(lambda addr: looked.append(addr)))
    assert drv.discoverUdp("not-an-ip", {"addrCheck": False}) == []
    assert looked == ["not-an-ip"] and r.requests == []


@pytest.mark.parametrize("mac", ["zz:07:46:0A:0B:0C", "00:07:46"])
def test_bad_mac_text(drv, mac):
    with pytest.raises(ValueError):
        drv.discoverUdp(MASTER, None, None, mac)


def test_blink_is_refused(drv, statistics):
    bridge = pb.IoddMasterBridge(drv, MASTER, "00:07:46:0a:0b:0c", 317, 0, "n", "Turck", "p",
                                 "p", "1", "unknown")
    for target in (bridge, MASTER):
        with pytest.raises(Ostrel.NotSupportedError):
            drv.discoveryBlink(target)
