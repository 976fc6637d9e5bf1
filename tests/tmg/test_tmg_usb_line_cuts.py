"""The TMG USB master's serial line at every cut of pyserial's open and
close: opened whole or not at all, closed once."""
import pytest

from tmg_rig import USB_OPTIONS
from usb_line_cuts import cut_at_each_line, lines_hold_only_their_own, open_descriptors


@pytest.mark.parametrize("step", ["connect", "disconnect"])
def test_line_opened_and_closed_whole_at_every_cut(usb_base, pty, manager, step):
    m = usb_base.getMaster(pty.path, dict(USB_OPTIONS))
    closed = open_descriptors()

    def after_cut(n):
        lines_hold_only_their_own(() if m.handle is None else (m.handle,))
        if step == "connect":
            assert not m.connected() and m.handle is None
        elif m.handle is not None:
            assert m.handle.is_open
            m.disconnect()
        assert open_descriptors() == closed, n
        assert not manager.checkActiveMasterDriver(pty.path)

    if step == "connect":
        assert cut_at_each_line(lambda: m.connect(dict(USB_OPTIONS)), after_cut) > 0
    else:
        cut_at_each_line(m.disconnect, after_cut, prepare=lambda: m.connect(dict(USB_OPTIONS)))
        m.connect(dict(USB_OPTIONS))
    pty.peer.requests.clear()
    assert m.getMasterInfo()["Address"] == pty.path
    m.disconnect()
    lines_hold_only_their_own()
    assert open_descriptors() == closed
