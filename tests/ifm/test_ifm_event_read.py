"""Events of polled ifm ports: only news is reported, an event that fails is
read again, and the status query parks what it read."""
import pytest

from test_ifm_push import raw_event

NODE = "iolinkmaster/port[2]/iolinkdevice/iolinkevent"
NONE = (None, None, False)


def test_polled_port_reports_only_news(master, fake):
    fake.values[NODE] = raw_event(0x1800)      # the master's event from before
    assert master.readEvent(1) == NONE
    fake.values[NODE] = raw_event(0x1801)
    port, event, dio = master.readEvent(1)
    assert (port, event[0], dio) == (1, 0x1801, False)
    assert master.readEvent(1) == NONE        # unchanged: reported once
    fake.values[NODE] = None                   # 503: no event
    assert master.readEvent(1) == NONE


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
