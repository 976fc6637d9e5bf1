"""The TMG USB master's serial line at every cut of pyserial's open and
close: opened whole or not at all, closed once."""
import pytest

from tmg_rig import USB_OPTIONS
from usb_line_cuts import cut_connect_or_disconnect, lines_hold_only_their_own, open_descriptors


@pytest.mark.parametrize("step", ["connect", "disconnect"])
def test_line_opened_and_closed_whole_at_every_cut(usb_base, pty, manager, step):
    m = usb_base.getMaster(pty.path, dict(USB_OPTIONS))
    closed = open_descriptors()
    cuts = cut_connect_or_disconnect(m, manager, step, lambda: m.connect(dict(USB_OPTIONS)))
    if step == "connect":
        assert cuts > 0
    else:
        m.connect(dict(USB_OPTIONS))
    pty.peer.requests.clear()
    assert m.getMasterInfo()["Address"] == pty.path
    m.disconnect()
    lines_hold_only_their_own()
    assert open_descriptors() == closed
