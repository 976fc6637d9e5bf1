"""The host's serial-port listing, as the USB families' tests fill it in place
of `serial.tools.list_ports.comports`."""
import types

import pytest
import serial.tools.list_ports

TMG_VID, TMG_PID = 0x2843, 0x0101


def port_entry(device, vid=TMG_VID, pid=TMG_PID, serial_number="T0001",
               manufacturer=" TMG ", description="USB master", product="IO-Link USB"):
    """One entry of the serial-port listing."""
    name = device.rsplit("/", 1)[-1]
    return types.SimpleNamespace(device=device, name=name, description=description, vid=vid,
                                 pid=pid, serial_number=serial_number,
                                 manufacturer=manufacturer, product=product)


class PortList:
    """The host's serial ports; `calls` counts the listings."""

    def __init__(self):
        self.entries = []
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return list(self.entries)


@pytest.fixture
def ports(monkeypatch):
    """An empty listing in place of the host's serial ports."""
    listing = PortList()
    monkeypatch.setattr(serial.tools.list_ports, "comports", listing)
    return listing
