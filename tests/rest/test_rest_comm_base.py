"""RestIpBaseDriver against a fake REST master on a loopback address: the
driver's life and options, master identification, getMaster, the bounds of
an exchange."""
import os
import time

import pytest
import urllib3

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from brevant.base import _Pelvane as pv
from peers.http_peer import Trickle
from peers.ip_families import close_driver
from peers.rest_master import install_paths
from rest_fixtures import connect_master
from support import run_python

Base = pv.RestIpBaseDriver


@pytest.fixture(autouse=True)
def paths(monkeypatch):
    install_paths(monkeypatch, pv.RestMasterDriver)
    monkeypatch.setattr(Base, "_discoverTimeout", 5.0)


def test_new_driver(logger, manager):
    d = Base()
    try:
        assert (d._httpTimeout, d._maxConnections, d._discoverRetries, d._eventReadLastest,
                Base._discoverTimeout, d.portNumbering) == (10.0, 10, 3, 0, 5.0, 0)
        assert d._http.connection_pool_kw["maxsize"] == 10
        assert manager.checkBaseDriverActive(Base) and d.isValid()
        assert d.getDriverInfo() == {"name": "REST-IP", "version": "1.7.0", "build": "0002",
                                     "date": "2025/03/23"}
        assert Base.__mro__[1:] == (pb.HttpBaseDriver, pb.EthBaseDriver, pb.IoddBaseDriver,
                                    pv.RestBaseDriver, pv.RestIpCommDriver, pv.RestCommDriver,
                                    pb.IpCommDriver, pb.CommDriver, object)
        assert Base._checkUpdateEvents is pv.RestCommDriver._checkUpdateEvents
        assert d._checkUpdateEvents("127.0.0.3") is None
        assert pv.RestCommDriver._jsonCodes["150"][0] == "Permission denied"
        with pytest.raises(Ostrel.DriverException, match=r"^REST-IP already active\.$"):
            Base()
        assert d.isValid() and manager.checkBaseDriverActive(Base)
    finally:
        close_driver(d)
    assert not manager.checkBaseDriverActive(Base)
    close_driver(Base())
    assert (Base.driverName(), Base.getMasterDriverType()) == ("REST-IP", pv.RestIpMasterDriver)
    assert "yaml = " in pv.getModuleVersions()


def test_options(logger, manager):
    d = Base(options={"timeout": 3, "maxConnections": "4", "eventReadLatest": "2",
                      "discoverTimeout": 1.5})
    try:
        assert (d._httpTimeout, d._maxConnections, d._eventReadLastest) == (3, 4, 2)
        assert d._http.connection_pool_kw["maxsize"] == 4
        assert pv.RestIpBaseDriver._discoverTimeout == 1.5 == Base._discoverTimeout
        d.refreshOptions(None)
        assert (d._httpTimeout, d._maxConnections, d._eventReadLastest) == (3, 4, 2)
        d.refreshOptions({"maxConnections": 20})
        assert d._maxConnections == 20 and d._http.connection_pool_kw["maxsize"] == 4
        with pytest.raises(Ostrel.NotSupportedError, match="^Not supported by this master$"):
            d.discoveryBlink()
    finally:
        close_driver(d)
    # A bad option fails the constructor and leaves nothing registered.
    with pytest.raises(ValueError):
        Base(options={"maxConnections": "many"})
    assert not manager.checkBaseDriverActive(Base)


def test_identification(drv, fake, manager):
    fake.master = {"firmwareRevision": "1.0", "vendorId": 888, "macAddress": "own"}
    info = drv.getMasterInfo(fake.address, None)
    assert list(info.items()) == [("Address", fake.address), ("Firmware Version", "1.0"),
                                  ("Vendor ID", 888), ("Mac Address", "00:02:72:00:00:01")]
    assert fake.paths() == ["/iolink/v1/gateway/identification",
                              "/iolink/v1/masters/1/identification"]
    drv.getMasterInfo(fake.address, None)
    assert pb.IoddBaseDriver._masterIps == {"REST-IP": [fake.address]}


@pytest.mark.parametrize("gateway", [{"vendorName": "x"}, [1, 2], None])
def test_not_a_rest_master(drv, fake, gateway):
    if gateway is None:
        fake.replace("/iolink/v1/gateway/identification", 204, None)
    else:
        fake.gateway = gateway
    with pytest.raises(Ostrel.DriverException, match="^Not a REST API master$"):
        drv.getMasterInfo(fake.address, None)
    assert fake.paths() == ["/iolink/v1/gateway/identification"]
    assert pb.IoddBaseDriver._masterIps == {}


@pytest.mark.parametrize("ident", [[1], {"": 1}])
def test_bad_master_identification(drv, fake, ident):
    fake.master = ident
    with pytest.raises(Ostrel.DriverException, match="^Invalid master identification"):
        drv.getMasterInfo(fake.address, None)


def test_identification_error_and_timeout(drv, fake, monkeypatch):
    fake.replace("/iolink/v1/masters/1/identification", 403,
                   '{"code": 150, "text": "Permission denied"}')
    with pytest.raises(Ostrel.PermissionDeniedException):
        drv.getMasterInfo(fake.address, None)
    # The first request waits the discovery time-out, no longer.
    seen = []
    real = drv._sendRcv

    def spy(*args, **kw):
        seen.append(args[6])
        return real(*args, **kw)
    monkeypatch.setattr(Base, "_discoverTimeout", 0.75)
    fake.routes.clear()
    pv.RestCommDriver._getMasterInfo(fake.address, None, spy, None)
    assert seen == [0.75, 0]


def test_get_master(drv, fake, monkeypatch):
    made = []

    class Fake:
        def __init__(self, base, address, options, connect):
            made.append((base, address, connect))
            raise self.error

    monkeypatch.setattr(pv, "RestIpMasterDriver", Fake)
    Fake.error = urllib3.exceptions.ReadTimeoutError(None, "/x", "read timed out")
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match="read timed out"):
        drv.getMaster(fake.address)
    Fake.error = urllib3.exceptions.LocationValueError("No host specified.")
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match="No host specified"):
        drv.getMaster(fake.address)
    Fake.error = Ostrel.DriverException("Not a REST API master")
    with pytest.raises(Ostrel.DriverException) as e:
        drv.getMaster(fake.address, connect=True)
    assert type(e.value) is Ostrel.DriverException
    assert made[-1] == (drv, fake.address, True)


def test_requests_over_http_keep_secrets_out_of_the_log(drv, fake, logger):
    fake.replace("/iolink/v1/login", 200, '{"code": 0, "token": "tok-123"}')
    body = {"username": "admin", "password": "pw-secret"}
    got = pv.RestCommDriver._getTlg(fake.address, drv._sendRcv, "/iolink/v1/login", None,
                                    body, "Basic c2VjcmV0")
    assert got == {"code": 0, "token": "tok-123"}
    sent = fake.requests[-1]
    assert sent["method"] == "POST" and sent["headers"]["Authorization"] == "Basic c2VjcmV0"
    assert sent["body"] == b'{"username":"admin","password":"pw-secret"}'
    logged = " ".join(text for _, text in logger.lines)
    assert fake.address in logged
    for secret in ("pw-secret", "c2VjcmV0", "tok-123"):
        assert secret not in logged


def test_discovery_finds_the_fake_master(drv, fake, monkeypatch):
    found = drv.discover(fake.address, {"addrCheck": False})
    assert isinstance(found, pb.IoddMasterBridge) and found.address == fake.address
    # The bridge stands for its address.
    made = []
    monkeypatch.setattr(pv, "RestIpMasterDriver",
                        lambda base, address, options, connect: made.append(address))
    drv.getMaster(found)
    assert made == [fake.address]
    assert fake.paths()[:2] == ["/iolink/v1/gateway/identification",
                                  "/iolink/v1/masters/1/identification"]


@pytest.fixture
def quick(logger, manager):
    """A base driver with a short HTTP time-out: four attempts of 0.3 s bound
    each exchange at 1.2 s."""
    d = Base(options={"timeout": 0.3})
    yield d
    close_driver(d)


def test_slow_master_ends_at_the_exchange_bound(quick, fake):
    md = connect_master(quick, fake)
    try:
        fake.replace("/iolink/v1/masters/1/identification", 200, Trickle())
        start = time.monotonic()
        with pytest.raises(Ostrel.CommException, match=rf"^HTTP exchange with {fake.address} "
                                                       r"not complete within 1.2 s$"):
            md.commands.getValue("identification", masterNumber=1)
        assert time.monotonic() - start < 3
        assert quick._hasConnErr[fake.address] is True
        fake.routes.clear()
        assert md.commands.getValue("identification", masterNumber=1) == fake.master
        assert quick._hasConnErr[fake.address] is False
    finally:
        md.disconnect(force=True)


def test_get_master_of_a_slow_address(quick, fake, monkeypatch):
    # The first request of an identification has the discovery time-out.
    monkeypatch.setattr(Base, "_discoverTimeout", 0.5)
    fake.replace("/iolink/v1/gateway/identification", 200, Trickle())
    with pytest.raises(Ostrel.CouldNotOpenMasterException, match="not complete within 0.5 s$"):
        quick.getMaster(fake.address, connect=True)


def test_master_gone_is_a_comm_error(quick):
    gone = "127.0.0.3:1"
    quick.addConnected(gone)
    with pytest.raises(Ostrel.CommException, match=f"^Request failed for {gone}: ") as e:
        pv.RestCommDriver._getTlg(gone, quick._sendRcv, "/iolink/v1/gateway/identification", None)
    assert isinstance(e.value.__context__, urllib3.exceptions.MaxRetryError)
    assert quick._hasConnErr[gone] is True
    quick.removeConnected(gone)


def test_ctrl_c_after_a_reply_head_leaves_the_pool_whole(drv, fake, monkeypatch):
    # Each request is cut short by an interrupt in urllib3's look at the
    # reply head, before the driver holds the reply; as many as the pool has
    # places. The pool still has all of them and the next request its answer.
    md = connect_master(drv, fake)
    try:
        def interrupted(response):
            raise KeyboardInterrupt

        with monkeypatch.context() as m:
            m.setattr(urllib3.HTTPResponse, "get_redirect_location", interrupted)
            for _ in range(drv._maxConnections):
                with pytest.raises(KeyboardInterrupt):
                    md.commands.getValue("identification", masterNumber=1)
        places = drv._http.connection_from_host(fake.host, fake.port).pool
        assert places.qsize() == drv._maxConnections
        assert md.commands.getValue("identification", masterNumber=1) == fake.master
    finally:
        md.disconnect(force=True)


TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_a_child_forked_during_an_exchange_asks_the_master_itself():
    # A thread of the parent waits for the master's answer, holding the
    # master's lock, when the child is made: the child, which has no such
    # thread, asks the same master and is answered.
    out = run_python(f"""
    import os, sys, threading, time
    sys.path.insert(0, {TESTS!r})
    from brevant.base import Ostrel, _Pelvane as pv
    from host import Talvox
    from peers.rest_master import RestMaster
    from support import RecordingLogger, wait_for

    Ostrel.CommonDriverManager.iodd = Talvox(RecordingLogger())
    fake = RestMaster()
    drv = pv.RestIpBaseDriver(options={{"timeout": 3, "interfaces": "127.0.0.1"}})
    GATEWAY = "/iolink/v1/gateway/identification"
    fake.hold.clear()
    asker = threading.Thread(target=drv._sendRcv, args=(fake.address, GATEWAY, None))
    asker.start()
    assert wait_for(lambda: fake.requests)
    pid = os.fork()
    if pid == 0:
        try:
            answer = drv._sendRcv(fake.address, "/iolink/v1/masters/1/identification", None)
            os._exit(0 if '"REST master"' in answer else 2)
        finally:
            os._exit(1)
    # The child's request waits at the fake like the parent's, if it is sent.
    wait_for(lambda: len(fake.requests) == 2, timeout=3)
    fake.hold.set()
    asker.join(5)
    end, status = time.monotonic() + 10, None
    while status is None and time.monotonic() < end:
        done, code = os.waitpid(pid, os.WNOHANG)
        status = os.waitstatus_to_exitcode(code) if done else time.sleep(0.02)
    if status is None:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = "hung"
    print(status, len(fake.requests))
    drv.close()
    fake.close()
    """, timeout=60)
    assert out.split() == ["0", "2"]
