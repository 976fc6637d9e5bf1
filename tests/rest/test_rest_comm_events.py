"""Reading the gateway event log of REST masters: new entries are told from
seen ones, one event goes to the caller, the others wait per port."""
import pytest

from brevant.base import _Pelvane as pv
from peers.ip_families import close_driver
from peers.rest_master import RestMaster, install_paths

Base = pv.RestIpBaseDriver
EVENTS = "/iolink/v1/gateway/events?bottom="


def ev(code, port=None, master=False):
    origin = {"portNumber": port} if port else ({"masterNumber": 1} if master else {"gateway": 1})
    return {"severity": "NOTICE", "origin": origin,
            "message": {"code": code, "mode": "APPEARS"}, "time": "PT1S"}


class KnownMaster:
    """Events are taken only from masters the registry knows."""

    def getBaseDriverType(self):
        return Base

    def connected(self):
        return False

    def driverName(self):
        return "REST-IP"


def parse_ports(port):
    return list(range(4)) if port is None else (list(port) if isinstance(port, list) else [port])


@pytest.fixture
def make(logger, manager, monkeypatch, fake):
    install_paths(monkeypatch, pv.RestMasterDriver)
    made = []

    def make(**options):
        d = Base(options=options)
        made.append(d)
        manager.addMasterDriver(fake.address, KnownMaster())
        return d
    yield make
    for d in made:
        close_driver(d)


def read(drv, fake, port=None, **kw):
    got = drv.readGatewayEvent(fake.address, drv._sendRcv, port, parsePorts=parse_ports, **kw)
    return got if got[1] is None else (got[0], got[1][0], got[2])


def test_first_read_marks_the_log_as_seen(make, fake):
    drv = make()
    fake.events = [ev(1, 1), ev(2, 2)]
    assert read(drv, fake) == (None, None, False)
    assert fake.paths() == [EVENTS + "1"]
    assert drv._lastEvent == {fake.address: ev(2, 2)}
    # Nothing new: nothing changes.
    assert read(drv, fake) == (None, None, False)
    assert fake.paths()[-1] == EVENTS + "5"
    assert drv._statusEvents == {fake.address: {}}


def test_first_read_with_latest_processes_oldest_first(make, fake):
    drv = make(eventReadLatest=3)
    fake.events = [ev(1, 1), ev(2, 2), ev(3, 3), ev(4, 4)]
    assert read(drv, fake) == (1, 2, False)
    assert fake.paths() == [EVENTS + "3"]
    assert drv._lastEvent[fake.address] == ev(4, 4)
    # The others wait for their ports and come without a request.
    assert read(drv, fake) == (2, 3, False)
    assert read(drv, fake, 3) == (3, 4, False)
    assert len(fake.requests) == 1


def test_new_entries_are_handed_out_and_filed(make, fake):
    drv = make()
    fake.events = [ev(1, 1)]
    read(drv, fake)
    # B and C arrive with a master event after them.
    fake.events += [ev(2, 2), ev(3, 3), ev(4, master=True)]
    assert read(drv, fake) == (1, 2, False)
    assert drv._lastEvent[fake.address] == ev(4, master=True)
    waiting = drv._gatewayStatusEvents(fake.address)
    assert {p: [e[0] for e in q] for p, q in waiting.items()} == {2: [3], None: [4]}
    assert read(drv, fake) == (2, 3, False)
    assert read(drv, fake) == (None, 4, False)
    assert drv._gatewayStatusEvents(fake.address) == {} and len(fake.requests) == 2


def test_store_and_port_selection(make, fake):
    drv = make()
    fake.events = [ev(1, 1)]
    read(drv, fake)
    fake.events += [ev(2, 3), ev(3, 3), ev(4, 1)]
    assert read(drv, fake, 2, store=True) == (2, 2, False)
    # Stored: handed out again, oldest first, then the key goes.
    assert [read(drv, fake, 2)[1] for _ in range(3)] == [2, 3, None]
    assert 2 not in drv._gatewayStatusEvents(fake.address)
    # A list of ports reads the log even with events waiting for one of them.
    before = len(fake.requests)
    assert read(drv, fake, [0, 3]) == (None, None, False)
    assert len(fake.requests) == before + 1
    assert read(drv, fake, 0) == (0, 4, False)


def test_masters_keep_their_own_state(make, fake, manager):
    drv = make()
    other = RestMaster("127.0.0.4")
    try:
        manager.addMasterDriver(other.address, KnownMaster())
        fake.events = [ev(1, 1)]
        other.events = [ev(9, 1), ev(8, 1)]
        read(drv, fake)
        read(drv, other)
        fake.events.append(ev(2, 2))
        assert read(drv, other) == (None, None, False)
        assert read(drv, fake, 0) == (None, None, False)
        assert drv._gatewayStatusEvents(other.address) == {}
        assert read(drv, fake, 1) == (1, 2, False)
    finally:
        other.close()


def test_lost_and_malformed_entries(make, fake, logger):
    drv = make()
    fake.events = [ev(1, 1)]
    read(drv, fake)
    bad = ev(3, 2)
    del bad["origin"]["portNumber"]
    bad["origin"]["deviceAlias"] = "master1port2"
    fake.events += [ev(2, 1), bad, ev(4, 1)]
    assert read(drv, fake) == (0, 2, False)
    assert any("skipped" in line for line in logger.texts("warning"))
    assert drv._lastEvent[fake.address] == ev(4, 1)
    assert read(drv, fake) == (0, 4, False)
    # Nothing counts twice.
    assert read(drv, fake) == (None, None, False)
    # More than one read brings: said so.
    fake.events += [ev(10 + i, 1) for i in range(6)]
    logger.lines.clear()
    assert read(drv, fake) == (0, 11, False)
    assert any("lost" in line for line in logger.texts("warning"))


def test_empty_and_invalid_logs(make, fake):
    import brevant.base.Ostrel as Ostrel
    drv = make()
    assert read(drv, fake) == (None, None, False)
    assert drv._lastEvent == {}
    fake.replace(EVENTS + "1", 200, '{"a": 1}')
    with pytest.raises(Ostrel.RequestException, match="Invalid event log"):
        read(drv, fake)


def test_event_timer_buffer_first(make, fake, monkeypatch):
    drv = make()
    monkeypatch.setattr(drv, "_readEventBuffer", lambda address, port: (1, "buffered"),
                        raising=False)
    assert drv.readGatewayEvent(fake.address, drv._sendRcv, evtTmr=True,
                                parsePorts=parse_ports) == (1, "buffered", False)
    assert fake.requests == []


def test_hostile_entries_are_skipped(make, fake, logger):
    drv = make()
    fake.events = [ev(1, 1)]
    read(drv, fake)
    odd_port = ev(3, 2)
    odd_port["origin"]["portNumber"] = "2"
    no_source = ev(4)
    no_source["origin"] = {"portNumber": 0}
    fake.events += [7, {"origin": {}}, odd_port, ev(5, 2)]
    assert read(drv, fake) == (1, 5, False)
    fake.events += ["x", no_source, ev(6, 2)]
    assert read(drv, fake) == (1, 6, False)
    warnings = logger.texts("warning")
    assert len(warnings) == 5 and all("gateway event skipped" in w for w in warnings)
    assert drv._lastEvent[fake.address] == ev(6, 2)
    assert read(drv, fake) == (None, None, False)
