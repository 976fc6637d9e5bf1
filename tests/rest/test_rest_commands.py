"""The command sets of the REST masters against the fake REST master: the
generic reads, writes and services, the Balluff login with its session, the
SICK services and the SICK master's own API description, and the secrets of
a login, which no log line shows at any level."""
import json
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from host import Talvox
from peers.rest_master import LOGIN, ROOT

M = pv.RestMasterDriver
C = M.RestMasterCommands
GENERIC = ("configNames", "discoveryBlink", "execService", "getTree", "getTreeInfo",
           "getTreeTags", "getValue", "helpTree", "reboot", "reset", "setValue")



def headers(fake):
    with fake.lock:
        return [(r["method"], {k.lower(): v for k, v in r["headers"].items()})
                for r in fake.requests]



@pytest.mark.parametrize("vendor, cls, extra", [
    (None, C, ()),
    ("balluff", M.BalluffRestMasterCommands, ("login",)),
    ("sick", M.SickRestMasterCommands,
     ("findMe", "getDataValue", "getPortOwner", "setDataValue", "setPortOwner")),
])
def test_command_set_follows_the_mac_address(vendor_master, vendor, cls, extra):
    _, md = vendor_master(vendor)
    cmd = md.commands
    assert type(cmd) is cls and cmd._master is md
    assert cmd.getNames() == tuple(sorted(GENERIC + extra))
    assert all(cmd.has(name) for name in extra) and not cmd.has("_getAdr")


# ---------------------------------------------------------------------------
# Generic commands


@pytest.mark.parametrize("args, path", [
    ((None, None, False, "gateway/configuration"), "/iolink/v1/gateway/configuration"),
    ((None, 1, False, "identification"), "/iolink/v1/masters/1/identification"),
    ((1, 1, False, "status"), "/iolink/v1/masters/1/ports/2/status"),
    ((1, 1, True, "identification"), "/iolink/v1/devices/master1port2/identification"),
    ((1, 3, "sensor34", "identification"), "/iolink/v1/devices/sensor34/identification"),
    ((None, None, True, "identification"), "/iolink/v1/identification"),
    ((None, 1, False, "/status", "api"), "/api/masters/1/status"),
    ((None, 1, False, "status", "/api/"), "/api/masters/1/status"),
    # A port without a master number is a port of master 1.
    ((2, None, False, "status"), "/iolink/v1/masters/1/ports/3/status"),
    ((2, None, True, "x"), "/iolink/v1/devices/master1port3/x"),
    # A scope segment of dots stays one segment.
    ((None, None, "..", "x"), "/iolink/v1/devices/%2E%2E/x"),
    (("..", 1, False, "x"), "/iolink/v1/masters/1/ports/%2E%2E/x"),
    ((None, ".", False, "x"), "/iolink/v1/masters/%2E/x"),
    ((None, None, False, "x", "a/../b"), "/a/%2E%2E/b/x"),
    # Every scope argument is one segment, whatever it holds.
    ((None, None, "../../reboot", "identification"),
     "/iolink/v1/devices/..%2F..%2Freboot/identification"),
    ((None, None, "x?y=1", "x"), "/iolink/v1/devices/x%3Fy%3D1/x"),
    (("1/../2", "3#", False, "x"), "/iolink/v1/masters/3%23/ports/1%2F..%2F2/x"),
])
def test_scope_addresses(args, path):
    assert C._getAdr(*args) == path


def test_reads_and_writes(master, fake):
    cmd = master.commands
    assert cmd.getValue("gateway/identification") == fake.gateway
    assert cmd.setValue("configuration", {"iqConfiguration": "DIGITAL_INPUT"}, 1, 1) is None
    with pytest.raises(Ostrel.RequestException, match="Resource not found"):
        cmd.getValue("nothing", masterNumber=1)
    assert fake.sent() == [
        ("GET", "/iolink/v1/gateway/identification", None),
        ("POST", "/iolink/v1/masters/1/ports/2/configuration",
         {"iqConfiguration": "DIGITAL_INPUT"}),
        ("GET", "/iolink/v1/masters/1/nothing", None)]
    with fake.lock:
        assert fake.requests[1]["body"] == b'{"iqConfiguration":"DIGITAL_INPUT"}'
    assert fake.ports[1]["configuration"]["iqConfiguration"] == "DIGITAL_INPUT"


def test_services(master, fake):
    cmd = master.commands
    assert cmd.reboot() is None and cmd.reset() is None
    port3 = master._getStat(3)
    before = repr(port3)
    assert cmd.execService("gateway/reboot/post", port=3) is None
    assert repr(port3) != before
    assert fake.services == ["gateway/reboot", "gateway/reset", "gateway/reboot"]
    fake.replace(ROOT + "svc", 200, json.dumps({"data": {"done": 1}}))
    assert cmd.execService("svc/post", {"x": 1}) == {"done": 1}
    assert cmd.execService("svc/delete") is None
    assert cmd.execService("svc/post", [1]) == [1]
    fake.replace(ROOT + "svc", 200, json.dumps({"other": 1}))
    assert cmd.execService("svc/post", {"x": 1}) is None
    fake.replace(ROOT + "svc", 204, None)
    assert cmd.execService("svc/post", {"x": 1}) is None
    assert [(m, p) for m, p, _ in fake.sent()] == [
        ("POST", ROOT + "gateway/reboot"), ("POST", ROOT + "gateway/reset"),
        ("POST", ROOT + "gateway/reboot"), ("POST", ROOT + "svc"), ("DELETE", ROOT + "svc"),
        ("POST", ROOT + "svc"), ("POST", ROOT + "svc"), ("POST", ROOT + "svc")]
    with fake.lock:
        assert fake.requests[0]["body"] == b""
    fake.clear()
    for adr in ("gateway/reboot/get", "gateway/reboot", "svc/POST"):
        with pytest.raises(ValueError, match="^Invalid request mode: .*\\. Valid are: post, delete$"):
            cmd.execService(adr)
    # A body would turn a delete into a post.
    for data in ({"x": 1}, {}, []):
        with pytest.raises(ValueError, match="delete"):
            cmd.execService("svc/delete", data)
    assert fake.sent() == []


def test_config_names(master, fake):
    cmd = master.commands
    assert cmd.configNames() == {}
    fake.master.update(functionTag="F", locationTag="L")
    assert list(cmd.configNames().items()) == [("locationTag", "L"), ("functionTag", "F")]
    fake.clear()
    assert cmd.configNames(locationTag="X") is None
    cmd.configNames({"locationTag": "N", "functionTag": "G"}, locationTag="K")
    cmd.configNames({}, applicationSpecificTag="A")
    assert [body for _, _, body in fake.sent()] == [
        {"locationTag": "X"}, {"locationTag": "K", "functionTag": "G"},
        {"applicationSpecificTag": "A"}]
    assert {p for _, p, _ in fake.sent()} == {ROOT + "masters/1/identification"}
    fake.replace(ROOT + "masters/1/identification", 200, None)
    assert cmd.configNames() == {}


# ---------------------------------------------------------------------------
# The request layer: lock, headers, session


def test_every_request_waits_for_the_address_lock(master, fake, drv):
    lock = drv._masterThreadLocks[master.address]
    done = threading.Event()
    errors = []

    def request():
        try:
            master._getTlg(ROOT + "gateway/identification", None, noLock=True)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
        done.set()

    lock.acquire()
    worker = threading.Thread(target=request)
    try:
        worker.start()
        assert not done.wait(0.3)
    finally:
        lock.release()
    assert done.wait(5) and not errors
    worker.join(5)


def test_balluff_login_and_session(vendor_master):
    fake, md = vendor_master("balluff")
    cmd = md.commands
    tags = {"locationTag": "L"}
    with pytest.raises(Ostrel.PermissionDeniedException):
        cmd.configNames(tags)
    assert md.write(0, 16, 0, b"\x01", None) == 150
    with pytest.raises(Ostrel.PermissionDeniedException):
        cmd.login("wrong")
    assert md._auth is None
    fake.clear()

    assert cmd.login("pw-admin") is None
    (session,) = fake.sessions
    assert md._auth == "Bearer " + session
    assert cmd.configNames(tags) is None and fake.master["locationTag"] == "L"
    assert md.write(0, 16, 0, b"\x01", None) == 0
    assert cmd.execService("gateway/reset/post") is None
    fake.replace(ROOT + "svc", 204, None)
    assert cmd.execService("svc/delete") is None
    assert cmd.getValue("identification", masterNumber=1)["locationTag"] == "L"
    assert md.read(0, 16) == b"\x01"
    seen = headers(fake)
    assert [m for m, _ in seen] == ["POST", "POST", "POST", "POST", "DELETE", "GET", "GET"]
    assert "authorization" not in seen[0][1]
    for method, h in seen:
        assert h["content-type"] == "application/json"
        if method == "GET":
            assert "authorization" not in h
        elif h is not seen[0][1]:
            assert h["authorization"] == "Bearer " + session
    with fake.lock:
        assert json.loads(fake.requests[0]["body"]) == {"username": "admin", "password": "pw-admin"}
        assert list(json.loads(fake.requests[0]["body"])) == ["username", "password"]

    # A login without a session id leaves the master without one.
    fake.replace(LOGIN, 200, "{}")
    cmd.login("pw-admin")
    assert md._auth is None
    with pytest.raises(Ostrel.PermissionDeniedException):
        cmd.configNames(tags)
    # A login that fails keeps the session the master has.
    fake.routes.clear()
    cmd.login("pw-admin")
    kept = md._auth
    with pytest.raises(Ostrel.PermissionDeniedException):
        cmd.login("wrong")
    assert md._auth == kept is not None


@pytest.mark.parametrize("reply", [{"JSESSIONID": "a\r\nX-Injected: 1"}, {"JSESSIONID": 7}])
def test_unusable_session_id(vendor_master, reply):
    fake, md = vendor_master("balluff")
    fake.replace(LOGIN, 200, json.dumps(reply))
    with pytest.raises(Ostrel.DriverException, match="unusable session id") as e:
        md.commands.login("pw-admin")
    assert "Injected" not in str(e.value)
    assert md._auth is None


# ---------------------------------------------------------------------------
# SICK


def test_sick_services(vendor_master):
    fake, md = vendor_master("sick")
    cmd = md.commands
    assert cmd.findMe() is None
    cmd.findMe(0)
    assert fake.find_me is False
    fake.owners = [0, 1, 2, 0]
    assert cmd.getPortOwner() == ["Fieldbus", "REST", "Logic Editor", "Fieldbus"]
    assert cmd.getPortOwner(2) == "Logic Editor"
    assert cmd.getDataValue("PortOwner2_Fieldbus", base="api") == {"PortOwner2_Fieldbus": 1}
    reply = cmd.setPortOwner("rest", 1)
    assert reply["header"]["status"] == 0 and fake.owners == [0, 1, 2, 0]
    cmd.setPortOwner("Logic Editor", 0)
    assert len(cmd.setPortOwner("LOGIC EDITOR")) == 4 and fake.owners == [2, 2, 2, 2]
    calls = fake.sent()
    assert calls[:2] == [("POST", "/api/crown/ac/FindMe", {"data": {"Start": True}}),
                         ("POST", "/api/crown/ac/FindMe", {"data": {"Start": False}})]
    assert [p for _, p, _ in calls[2:7]] == ["/api/PortOwner%d_Fieldbus" % n
                                             for n in (1, 2, 3, 4, 3)]
    assert calls[8] == ("POST", "/api/PortOwner2_Fieldbus", {"data": {"PortOwner2_Fieldbus": 1}})

    fake.clear()
    for owner in ("REST ", "Nobody", None):
        with pytest.raises(ValueError, match="^Invalid port owner value$"):
            cmd.setPortOwner(owner)
    assert fake.sent() == []
    fake.owners[0] = 9
    with pytest.raises(KeyError):
        cmd.getPortOwner(0)
    fake.sick_failure = (5, "Locked")
    with pytest.raises(Ostrel.DriverException, match=r"^Locked \(status 5\)$"):
        cmd.findMe()
    for bad in (None, {}, {"header": {"message": "m"}}, {"header": {"status": 1}}):
        with pytest.raises(KeyError):
            cmd._checkRet(bad)


def test_sick_description(vendor_master):
    fake, md = vendor_master("sick")
    cmd = md.commands
    assert cmd.getTreeInfo() == "Generic IO-Link Master REST API, Version 1.0.0"
    assert md._tree == 0
    assert "/gateway/identification" in cmd.getTree()
    cmd.helpTree("??", doPrint=False)
    assert [p for _, p, _ in fake.sent()] == [ROOT + "openapi"]

    own = {"info": {"title": "Sick", "version": "9.9"}, "tags": [],
           "paths": {"/sick/only": {"get": {"summary": "own"}}}}
    fake2, md2 = vendor_master("sick", openapi=own)
    cmd2 = md2.commands
    fake2.replace(ROOT + "openapi", 500, "down")
    with pytest.raises(Ostrel.DriverException, match="500"):
        cmd2.getTree()
    assert md2._tree is None
    del fake2.routes[ROOT + "openapi"]
    assert cmd2.getTreeInfo() == "Sick REST API, Version 9.9"
    assert cmd2.getTree() == ["/sick/only"]
    assert cmd2.helpTree("#", doPrint=False) == "/sick/only # own\n"
    assert [p for _, p, _ in fake2.sent()] == [ROOT + "openapi"] * 2


# ---------------------------------------------------------------------------
# Secrets


def run_login_traffic(fake, md):
    cmd = md.commands
    with pytest.raises(Ostrel.PermissionDeniedException):
        cmd.login("pw-wrong")
    cmd.login("pw-admin")
    cmd.configNames(locationTag="L")
    cmd.getValue("identification", masterNumber=1)
    fake.replace(LOGIN, 200, json.dumps({"JSESSIONID": "sess-x", "token": "tok-x"}))
    cmd.login("pw-admin", username="other")
    return [s for s in fake.sessions] + ["sess-x", "tok-x", "pw-admin", "pw-wrong"]


@pytest.mark.parametrize("level", range(12))
def test_no_secret_in_any_log_line(vendor_master, monkeypatch, capsys, level):
    fake, md = vendor_master("balluff")
    monkeypatch.setattr(Ostrel.CommonDriverManager, "iodd", Talvox(Ostrel.Logger(level)))
    secrets = run_login_traffic(fake, md)
    out = capsys.readouterr().out
    assert not [s for s in secrets if s in out]
    if level >= 11:
        assert '"password":"***"' in out and '"JSESSIONID": "***"' in out


def test_no_secret_reaches_the_logger(vendor_master, logger):
    fake, md = vendor_master("balluff")
    secrets = run_login_traffic(fake, md)
    assert logger.lines
    assert not [(s, line) for s in secrets for line in logger.lines if s in line[1]]
