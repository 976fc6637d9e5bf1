"""Events of polled ifm ports: every event raised after the connect is
reported once, an event that fails is read again, and the status query parks
what it read."""
import pytest

from brevant.base import _Pelvane as pv

from test_ifm_push import raw_event

NODE = "iolinkmaster/port[2]/iolinkdevice/iolinkevent"
OLD = "iolinkmaster/port[1]/iolinkdevice/iolinkevent"
NONE = (None, None, False)


def test_polled_port_reports_every_event_after_the_connect(drv, fake):
    fake.values[OLD] = raw_event(0x17FF)       # the master's event from before
    md = drv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
    try:
        # Raised after the connect, before anything was polled: news.
        fake.values[NODE] = raw_event(0x1800)
        port, event, dio = md.readEvent(1)
        assert (port, event[0], dio) == (1, 0x1800, False)
        assert md.readEvent(1) == NONE        # unchanged: reported once
        assert md.readEvent(0) == NONE        # from before the connect: no news
        fake.values[NODE] = raw_event(0x1801)
        assert md.readEvent(1)[1][0] == 0x1801
        fake.values[NODE] = None               # 503: no event
        assert md.readEvent(1) == NONE
        fake.values[OLD] = raw_event(0x1802)
        assert md.readEvent(0)[1][0] == 0x1802
    finally:
        md.disconnect()


@pytest.mark.parametrize("error", [OSError("line gone"), TimeoutError("timed out")])
def test_an_event_read_failing_at_the_connect_leaves_the_connect_whole(drv, fake, monkeypatch,
                                                                       error):
    # Taking the ports' current events as seen is a read on the side: when it
    # fails, the master is connected all the same and the port's event counts
    # as news.
    real = pv.IfmMasterDriver._getTlgValueNotAvail
    connecting = [True]

    def failing(self, adr, *args, **kwargs):
        if connecting[0] and "port[1]/" in adr and "iolinkevent" in adr:
            raise error
        return real(self, adr, *args, **kwargs)

    monkeypatch.setattr(pv.IfmMasterDriver, "_getTlgValueNotAvail", failing)
    fake.values[OLD] = raw_event(0x1805)
    md = drv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
    try:
        connecting[0] = False
        assert md.readEvent(0)[1][0] == 0x1805
    finally:
        md.disconnect()


def test_event_that_fails_is_read_again(master, fake):
    fake.values[NODE] = ""
    assert master.readEvent(1) == NONE
    fake.values[NODE] = "not hex"
    for _ in range(2):
        with pytest.raises(ValueError):
            master.readEvent(1)
    fake.values[NODE] = raw_event(0x1802)
    assert master.readEvent(1)[1][0] == 0x1802


def test_status_query_parks_the_event(master, fake):
    master.readEvent(1)
    fake.values[NODE] = raw_event(0x1803)
    assert master.getStatusEventAvailable(1) is True
    fake.clear()
    assert master.getStatusEventAvailable(1) is True
    assert master.readEvent(1)[1][0] == 0x1803 and fake.requests == []
    assert master.getStatusEventAvailable() == [False] * 4
