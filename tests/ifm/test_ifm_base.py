"""The ifm IP base driver: construction and options, the HTTP exchange,
discovery, master information and master creation, against the fake ifm
master on loopback."""
import socket
import threading

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv
from brevant.base import _PelvaneBase as pb


def free_address(host="127.0.0.6"):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return f"{host}:{port}"


def test_new_driver_defaults(drv, manager):
    assert manager.checkBaseDriverActive(pv.IfmIpBaseDriver)
    assert drv.getDriverInfo() == {"name": "ifm-IP", "version": "1.6.13", "build": "0005",
                                   "date": "2024/11/21"}
    assert (drv._cid, drv._tree, drv._cbAdr, drv._eventListenPort, drv._maxConnections,
            drv._timersEnabled, drv._smobEnabled, drv._discoverRetries) == \
        (7317, {}, "/talvox", 8080, 10, (1, 2), True, 3)
    assert drv.getMasterDriverType() is pv.IfmIpMasterDriver and drv.driverName() == "ifm-IP"
    with pytest.raises(Ostrel.DriverException, match="^ifm-IP already active.$"):
        pv.IfmIpBaseDriver()


def test_options(logger, manager, monkeypatch):
    monkeypatch.setattr(pv.IfmIpBaseDriver, "_discoverTimeout", 5.0)
    d = pv.IfmIpBaseDriver(options={"httpTimeout": 7, "timeout": 4, "timersEnabled": [1],
                                    "smobEnabled": 0, "eventListenerPort": "8090",
                                    "discoverTimeout": 2.5, "maxConnections": 3})
    try:
        assert logger.of("deprecated") == ["'httpTimeout': use 'timeout' instead."]
        assert (d._httpTimeout, d._timersEnabled, d._smobEnabled, d._eventListenPort,
                d._maxConnections) == (4, (1,), False, 8090, 3)
        assert pv.IfmIpBaseDriver._discoverTimeout == 2.5
        pool = d._http
        d.refreshOptions({"maxConnections": 5})
        assert d._http is pool and d._maxConnections == 5
        d.refreshOptions({"timeout": 1.5})
        assert d._http is not pool and d._httpTimeout == 1.5
    finally:
        d.close()


def test_exchange_logs_masked_credentials(drv, fake, logger):
    drv._getTlg(fake.address, "firmware/signal", None, auth=("admin", "pw-secret"))
    C = pv.IfmCommDriver
    C._getTlg(fake.address, drv._sendRcv, "firmware/signal", None, auth=(b"admin", "pw-secret"))
    assert fake.requests[0]["auth"] == {"user": "YWRtaW4=", "passwd": "cHctc2VjcmV0"}
    logged = " ".join(text for _, text in logger.lines)
    assert "firmware/signal" in logged and '"passwd":"***"' in logged
    for secret in ("cHctc2VjcmV0", "YWRtaW4=", "pw-secret"):
        assert secret not in logged


def test_http_failures(drv, fake, logger):
    fake.status["a"] = 500
    with pytest.raises(Ostrel.DriverException,
                       match=f"^Failed to read request for {fake.address}: 500$"):
        drv._getTlg(fake.address, "a", None)
    # A connection that breaks off is a communication failure, not "not found".
    fake.drop.add("b")
    with pytest.raises(Ostrel.CommException) as info:
        drv._getTlg(fake.address, "b", None)
    assert not isinstance(info.value, Ostrel.RequestException)


def test_connection_errors_are_logged_once(drv, logger):
    addr = free_address()
    for _ in range(3):
        with pytest.raises(Exception) as info:
            drv._sendRcv(addr, "{}", timeout=0.5)
        assert not isinstance(info.value, Ostrel.TalvoxException)
    assert logger.of("debug").count(f"ifm-IP {addr}: connection error") == 1
    assert drv._hasConnErr[addr] is True


def test_connection_back_again(drv, fake, logger):
    drv._hasConnErr[fake.address] = True
    drv._getTlg(fake.address, "firmware/signal", None)
    drv._getTlg(fake.address, "firmware/signal", None)
    assert logger.of("debug").count(f"ifm-IP {fake.address}: connection back again") == 1


def test_one_request_at_a_time_per_master(drv, fake):
    fake.hold.clear()
    threads = [threading.Thread(target=drv._getTlg, args=(fake.address, "firmware/signal", None))
               for _ in range(3)]
    for t in threads:
        t.start()
    fake.hold.set()
    for t in threads:
        t.join(10)
    assert len(fake.find("firmware/signal")) == 3
    assert len(drv._masterThreadLocks) == 1


def test_silent_master_times_out(drv, fake):
    fake.hold.clear()
    try:
        with pytest.raises(Ostrel.CommException):
            drv._sendRcv(fake.address, '{"code":"request","cid":1,"adr":"x"}', timeout=0.3)
    finally:
        fake.hold.set()


def test_bound_requests_carry_the_driver_cid(drv, fake):
    assert drv._getTlgValue(fake.address, "/deviceinfo/serialnumber/getdata", None,
                            cid=5) == "000174210147"
    drv._setTlgValue(fake.address, "/devicetag/machinecode", None, "M2", cid=5)
    drv._setTlgValueStr(fake.address, "/devicetag/machinecode", None, 12)
    assert drv._getTlgMulti(fake.address, ["machinecode"], None, base="/devicetag/") == \
        {"machinecode": "12"}
    assert drv._getTlgData(fake.address, "/deviceinfo/vendor/getdata", None) == \
        {"value": "ifm electronic gmbh"}
    assert {r["cid"] for r in fake.requests} == {7317}
    assert fake.requests[0] == {"code": "request", "cid": 7317,
                                "adr": "/deviceinfo/serialnumber/getdata"}


def test_master_info_is_read_with_the_cached_tree(drv, fake, manager):
    first = drv.getMasterInfo(fake.address, None)
    second = drv.getMasterInfo(fake.address, None)
    assert first == second and first["Fieldbus Type"] == "PROFINET"
    assert first["Serial Number"] == "000174210147" and first["Address"] == fake.address
    assert fake.adrs().count("gettree") == 1 and fake.adrs().count("/getdatamulti") == 4
    assert pb.IoddBaseDriver._masterIps["ifm-IP"] == [fake.address]


def test_discover_and_blink(drv, fake):
    found = drv.discover(fake.address, {"addrCheck": False})
    found = found if isinstance(found, list) else [found]
    assert len(found) == 1 and found[0].address == fake.address
    fake.clear()
    drv.discoveryBlink(found[0])
    drv.discoveryBlink(fake.address)
    assert fake.requests == [{"code": "request", "cid": 7317, "adr": "firmware/signal"}] * 2
    md = drv.getMaster(found[0])
    assert md.address == md._commAddr == fake.address


def test_subscribed_ports_and_event_hook(drv):
    ports = drv._getSubscribedPorts("127.0.0.9")
    ports.append(1)
    assert drv._getSubscribedPorts("127.0.0.9") == [] and drv._eventSubscribedPorts == {}
    drv._eventSubscribedPorts["127.0.0.9"] = [2]
    assert drv._getSubscribedPorts("127.0.0.9") is drv._eventSubscribedPorts["127.0.0.9"]
    assert drv._checkUpdateEvents("127.0.0.9") is None


@pytest.mark.parametrize("setup", ["closed", "not json", "silent"])
def test_get_master_failures(drv, fake, manager, monkeypatch, setup):
    target = fake.address
    if setup == "closed":
        target = free_address()
    elif setup == "not json":
        fake.raw["gettree"] = b"<html>not json</html>"
    else:
        fake.hold.clear()
        monkeypatch.setattr(pv.IfmIpBaseDriver, "_discoverTimeout", 0.3)
    try:
        with pytest.raises(Ostrel.CouldNotOpenMasterException):
            drv.getMaster(target)
    finally:
        fake.hold.set()
    assert target not in manager.getMasterAddresses()
