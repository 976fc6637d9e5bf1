"""HttpBaseDriver.discover: given addresses, the ping scan and the MAC scan of
the host's networks. Every network is a loopback one; ICMP (`icmplib`) and the
MAC lookup (`getmac`) are replaced in the module, and the masters that answer
are HTTP fakes on 127.0.0.x. A scan cut short (Ctrl-C, a thread that cannot
start) ends its workers before its error leaves."""
import signal
import threading
import time
import types

import icmplib
import pytest
import urllib3

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from peers.http_peer import HttpPeer
from peers.ip_families import (  # noqa: F401  (fixtures)
    FakeHttpBase, close_driver, loopback_interfaces, statistics)

NET = {"addr": "127.0.0.1", "netmask": "/29"}       # 127.0.0.0 .. 127.0.0.7


class FakePing:
    """icmplib's ping: the addresses in `alive` answer; `denied` refuses
    like a host without permission for unprivileged ICMP."""

    def __init__(self):
        self.alive = set()
        self.denied = False
        self.calls = []
        self.lock = threading.Lock()

    def ping(self, address, count, timeout, privileged):
        with self.lock:
            self.calls.append((address, count, timeout, privileged,
                               threading.current_thread() is threading.main_thread()))
        if self.denied:
            raise icmplib.SocketPermissionError(privileged)
        return types.SimpleNamespace(is_alive=address in self.alive)

    def addresses(self):
        return sorted((c[0] for c in self.calls), key=lambda a: tuple(map(int, a.split("."))))


@pytest.fixture
def ping(monkeypatch):
    fake = FakePing()
    monkeypatch.setattr(pb, "icmplib", types.SimpleNamespace(
        ping=fake.ping, SocketPermissionError=icmplib.SocketPermissionError))
    return fake


@pytest.fixture
def macs(monkeypatch):
    table = {}
    monkeypatch.setattr(pb, "getmac", types.SimpleNamespace(
        get_mac_address=lambda ip=None: table.get(ip)))
    return table


@pytest.fixture
def drv(logger, manager, statistics, ping):
    d = FakeHttpBase({"interfaces": [NET]})
    logger.lines.clear()
    yield d
    close_driver(d)


def info(n, **extra):
    data = {"Vendor Name": "Acme", "Product Name": f"GW-{n}", "Firmware Version": "1.0",
            "Serial Number": f"S{n}"}
    data.update(extra)
    return data


@pytest.fixture
def masters(drv, ping):
    """Put up an HTTP master at a loopback address; it answers pings."""
    made = []

    def put(address, alive=True, **extra):
        peer = HttpPeer(address, info=info(address.rsplit(".", 1)[1], **extra))
        made.append(peer)
        drv.peers[address] = peer.address
        if alive:
            ping.alive.add(address)
        return peer
    yield put
    for peer in made:
        peer.close()


def fields(record):
    return (record.address, record.mac, record.vendorId, record.deviceId, record.name,
            record.vendor, record.productName, record.productCode, record.fwVersion,
            record.serial)


def test_one_address(drv, masters, statistics, logger, ping):
    masters("127.0.0.2", **{"Product Code": "GW-4X", "Vendor ID": 0x2A3})
    for address in ("127.0.0.2", ["127.0.0.2"]):
        record = drv.discover(address)
        assert fields(record) == ("127.0.0.2", None, 0x2A3, 0, None, "Acme", "GW-2", "GW-4X",
                                  "1.0", "S2")
    assert ping.calls == []
    stat = statistics.masters["127.0.0.2"]
    assert stat.discoveryAddrRepeats.samples == [0, 0]
    assert len(stat.discoveryAddrDuration.samples) == 2
    assert logger.texts("debug")[-1] == "HTTPFAKE discover: 127.0.0.2, Acme GW-2 (GW-4X), fw 1.0"
    assert pb.IoddBaseDriver._masterIps == {"HTTPFAKE": ["127.0.0.2"]}


def test_master_without_vendor_id_or_product_code(drv, masters):
    masters("127.0.0.2")
    record = drv.discover("127.0.0.2")
    assert (record.vendorId, record.productCode) == (310, "GW-2")


def test_several_addresses_give_a_list(drv, masters):
    masters("127.0.0.2")
    masters("127.0.0.3")
    found = drv.discover(["127.0.0.3", "127.0.0.9", "127.0.0.2"])
    assert [r.address for r in found] == ["127.0.0.3", "127.0.0.2"]


@pytest.mark.parametrize("options,asked", [(None, []), ({}, []), ({"addrCheck": True}, []),
                                           ({"addrCheck": False}, ["localhost"])])
def test_address_check(drv, options, asked):
    assert drv.discover("localhost", options) == []
    assert drv.asked == asked


@pytest.mark.parametrize("netmask", ["/29", "29", "255.255.255.248"])
def test_ping_scan(drv, masters, ping, statistics, logger, netmask):
    drv.refreshOptions({"interfaces": [{"addr": "127.0.0.1", "netmask": netmask}]})
    masters("127.0.0.2")
    masters("127.0.0.5")
    found = drv.discover()
    assert sorted(r.address for r in found) == ["127.0.0.2", "127.0.0.5"]
    assert ping.addresses() == [f"127.0.0.{i}" for i in range(8)]
    assert {c[1:4] for c in ping.calls} == {(1, 0.5, False)}
    assert sorted(drv.asked) == ["127.0.0.2", "127.0.0.5"]
    assert statistics.masters["127.0.0.5"].discoveryAllRepeats.samples == [0]
    assert "HTTPFAKE 127.0.0.7: scanning 8 IPs" in logger.texts("debug")


def test_one_master_on_a_network_still_gives_a_list(drv, masters):
    masters("127.0.0.4")
    found = drv.discover([NET])
    assert isinstance(found, list) and [r.address for r in found] == ["127.0.0.4"]


def test_only_the_first_probe_of_a_driver_runs_in_the_caller(drv, ping):
    drv.discover()
    assert [c[4] for c in ping.calls] == [True] + [False] * 7
    assert ping.calls[0][0] == "127.0.0.0" and drv._firstPing is False
    ping.calls.clear()
    drv.discover()
    assert [c[4] for c in ping.calls] == [False] * 8


@pytest.mark.parametrize("netmask,scanned", [("/23", 512), ("/22", None)])
def test_largest_network(drv, ping, logger, netmask, scanned):
    drv._firstPing = False
    assert drv.discover([{"addr": "127.0.8.1", "netmask": netmask}]) == []
    if scanned:
        assert len(ping.calls) == 512
    else:
        assert ping.calls == []
        assert logger.texts("debug") == [
            "HTTPFAKE 127.0.11.255: discard scanning (too much addresses: 1024)"]


def test_attempts(drv, masters, ping, statistics, logger):
    drv._discoverRetries = 3
    assert drv.discover() == []
    assert logger.texts("debug").count("HTTPFAKE 127.0.0.7: scanning 8 IPs") == 3

    # Found in the second attempt: no third.
    masters("127.0.0.6", alive=False)
    answered = []
    real = ping.ping

    def second_time(address, **kwargs):
        if address == "127.0.0.6":
            answered.append(address)
            if len(answered) == 2:
                ping.alive.add(address)
        return real(address, **kwargs)
    pb.icmplib.ping = second_time
    logger.lines.clear()
    found = drv.discover()
    assert [r.address for r in found] == ["127.0.0.6"]
    assert statistics.masters["127.0.0.6"].discoveryAllRepeats.samples == [1]
    assert logger.texts("debug").count("HTTPFAKE 127.0.0.7: scanning 8 IPs") == 2


def reported_as_ours(error):
    """`error` as a family's request layer reports it: CommException, with
    urllib3's error as its context."""
    try:
        raise error
    except Exception:
        try:
            raise Ostrel.CommException(f"Request failed for 127.0.0.3: {error}")
        except Ostrel.CommException as e:
            return e


@pytest.mark.parametrize("error", [
    urllib3.exceptions.ConnectTimeoutError("slow"),
    reported_as_ours(urllib3.exceptions.ConnectTimeoutError("slow")),
    reported_as_ours(urllib3.exceptions.MaxRetryError(None, "/", "refused")),
], ids=["urllib3", "ours-connect-time-out", "ours-retries-used-up"])
def test_unreachable_master_is_not_probed_again_in_the_same_call(drv, ping, error):
    drv._discoverRetries = 2
    ping.alive.add("127.0.0.3")
    drv.fail["127.0.0.3"] = error
    drv.discover()
    assert ping.addresses().count("127.0.0.3") == 1
    assert drv.asked == ["127.0.0.3"]
    drv.discover()
    assert ping.addresses().count("127.0.0.3") == 2


def test_other_errors_of_a_master_are_ignored(drv, masters, ping):
    masters("127.0.0.2")
    ping.alive.add("127.0.0.3")
    drv.fail["127.0.0.3"] = Ostrel.DriverException("not one of ours")
    assert [r.address for r in drv.discover()] == ["127.0.0.2"]


def test_mac_scan(drv, masters, macs, ping, manager):
    masters("127.0.0.2")
    masters("127.0.0.3")
    masters("127.0.0.4")
    masters("127.0.0.5")
    macs.update({"127.0.0.2": "00:02:72:aa:00:02", "127.0.0.3": "00:02:73:aa:00:03",
                 "127.0.0.4": "00:02:72:aa:00:04", "127.0.0.5": "00:00:00:00:00:00"})
    pb.IoddBaseDriver._masterIps["OTHER"] = ["127.0.0.4"]
    found = drv.discover(None, None, None, "00:02:72")
    assert [r.address for r in found] == ["127.0.0.2"]
    assert found[0].mac is None
    assert drv.asked == ["127.0.0.2"]
    assert ping.addresses() == [f"127.0.0.{i}" for i in range(1, 7)]
    assert not any(c[4] for c in ping.calls)         # all in workers


def test_mac_scan_without_any_mac_ends_the_entry(drv, macs, ping, logger):
    drv._discoverRetries = 3
    ping.alive.update({"127.0.0.2", "127.0.0.3"})
    assert drv.discover(None, None, None, "00:02:72") == []
    assert logger.texts("debug").count("HTTPFAKE 127.0.0.7: scanning 8 IPs") == 1


def test_no_permission_to_ping(drv, ping, macs):
    ping.denied = True
    for _ in range(2):
        with pytest.raises(Ostrel.DriverException,
                           match=r"^No permission to send ping ICMP packets\. For fixing this, see "
                                 r"https://"):
            drv.discover()
    assert drv._firstPing is True
    assert drv.discover(None, None, None, "00:02:72") == []


def test_text_entries_and_networks_in_order(drv, masters):
    masters("127.0.0.3")
    masters("127.0.2.9")
    found = drv.discover(["127.0.2.9", NET])
    assert [r.address for r in found] == ["127.0.2.9", "127.0.0.3"]


def test_bad_interface_record_ends_the_discovery(drv):
    with pytest.raises(KeyError):
        drv.discover([{"addr": "127.0.0.1"}])
    assert drv._threadLock.acquire(blocking=False)
    drv._threadLock.release()


def test_closed_driver_starts_no_probe(drv, ping):
    drv._firstPing = False
    drv.close()
    assert drv._checkPing("127.0.0.0/29", [], 4) == {}
    assert ping.calls == []


# ---------------------------------------------------------------------------
# A scan cut short


@pytest.fixture
def ctrl_c():
    """SIGINT raises KeyboardInterrupt in the main thread, as by default;
    `arrived` is set once it has."""
    arrived = threading.Event()

    def in_weakref_callback(frame):
        # The interpreter swallows what a weak-reference callback raises
        # (threading's WeakSets run one as each worker is freed).
        while frame is not None:
            code = frame.f_code
            if code.co_name == "_remove" and code.co_filename.endswith(("_weakrefset.py", "weakref.py")):
                return True
            frame = frame.f_back
        return False

    def on_sigint(signum, frame):
        if in_weakref_callback(frame):
            # Handled again once the callback is left, as a user's Ctrl-C
            # would be on the next press.
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            return
        arrived.set()
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, on_sigint)
    yield arrived
    signal.signal(signal.SIGINT, previous)


class ThreadsThatFail:
    """The module's `threading`, except that its `n`-th thread cannot start;
    `failed` is set when it could not."""

    def __init__(self, n):
        self.left = n
        self.failed = threading.Event()

    def __getattr__(self, name):
        return getattr(threading, name)

    def Thread(self, *args, **kwargs):
        thread = threading.Thread(*args, **kwargs)
        self.left -= 1
        if self.left == 0:
            def start():
                self.failed.set()
                raise RuntimeError("can't start new thread")
            thread.start = start
        return thread


@pytest.mark.parametrize("how", ["ctrl-c", "thread-fails"])
@pytest.mark.parametrize("macStart", [None, "00:02:72"], ids=["ping-scan", "mac-scan"])
def test_scan_cut_short_stops_its_workers(drv, ping, macs, ctrl_c, monkeypatch, macStart, how):
    drv.refreshOptions({"interfaces": [{"addr": "127.0.0.1", "netmask": "/24"}]})
    drv._firstPing = False
    drv._maxNumParallelDiscoveries = 4
    real = ping.ping
    main = threading.main_thread().ident
    threads = ThreadsThatFail(40)
    # The probes at hand when the scan is cut short end only after it is.
    cut = ctrl_c if how == "ctrl-c" else threads.failed
    count = iter(range(1, 1000))
    lock = threading.Lock()

    def probe(address, **kwargs):
        with lock:
            n = next(count)
        if how == "ctrl-c" and n == 20:
            signal.pthread_kill(main, signal.SIGINT)
        if how == "thread-fails" or n >= 20:
            assert cut.wait(5)
        time.sleep(0.01)        # a probe takes a while, as on a network
        return real(address, **kwargs)

    pb.icmplib.ping = probe
    if how == "thread-fails":
        monkeypatch.setattr(pb, "threading", threads)
    before = set(threading.enumerate())
    with pytest.raises(KeyboardInterrupt if how == "ctrl-c" else RuntimeError):
        drv.discover(None, None, None, macStart)
    assert set(threading.enumerate()) <= before        # no worker left behind
    # The probes at hand ended and hardly any other began (4 at a time; the
    # 20th interrupted the scan, the 40th worker of the other could not start).
    assert len(ping.calls) <= (20 if how == "ctrl-c" else 0) + 8
    assert drv._threadLock.acquire(blocking=False)
    drv._threadLock.release()
    # The driver scans again as before.
    monkeypatch.setattr(pb, "threading", threading)
    pb.icmplib.ping = real
    ping.calls.clear()
    drv.refreshOptions({"interfaces": [NET]})
    drv.discover(None, None, None, macStart)
    assert len(ping.calls) == (8 if macStart is None else 6)
