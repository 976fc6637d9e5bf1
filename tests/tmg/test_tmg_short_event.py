"""An event telegram whose record is too short to hold an event, arriving in
the middle of an exchange or a discovery: it is dropped with a warning, and
the exchange, the discovery and the line stay in step (over UDP and over a
USB serial line)."""
import pytest

from peers.tmg_ip_peer import info_payload
from peers.tmg_master import reply, telegram
from tmg_rig import A, B, STATUS

# Port 1, then four bytes where an event record needs five or more.
SHORT_EVENTS = [telegram(0x04, bytes([1])), telegram(0x04, bytes([1, 0x11, 0x18, 0x00, 0x00]))]


@pytest.mark.parametrize("event", SHORT_EVENTS, ids=["port only", "four bytes"])
def test_short_record_during_udp_exchange_and_discovery(drv, masters, logger, event):
    masters[0].peer.unsolicited.append(event)
    assert drv._sendTMG(A, STATUS, None) == reply(0x67, 0, info_payload())
    assert any("short event record dropped" in text for text in logger.texts("warning"))
    masters[1].peer.unsolicited.append(event)
    assert drv.discover(B).address == B
    assert drv.events.get(B) is None and drv.events.get(A) is None


@pytest.mark.parametrize("event", SHORT_EVENTS, ids=["port only", "four bytes"])
def test_short_record_on_the_usb_line(logger, master, pty, event):
    info = master.getMasterInfo()
    pty.peer.unsolicited.append(event)
    assert master.getMasterInfo() == info
    # The next exchange reads its own reply, not one left behind.
    pty.peer.firmware = "999"
    assert master.getMasterInfo()["Firmware Version"] == "9.9.9"
    assert any("short event record dropped" in text for text in logger.texts("warning"))
