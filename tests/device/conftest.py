"""Fixtures of the device-driver tests: a registered master with a device on
each port and a connected device driver (the fake family is shared with the
vendor families' device tests, in tests/fake_device.py)."""
import pytest

from fake_device import FakeDevice, RecordingMaster, host, registered, statistics  # noqa: F401


@pytest.fixture
def rmaster(manager, statistics):
    """A connected master, registered with the driver manager, with a device on each port."""
    return registered(RecordingMaster(), manager)


@pytest.fixture
def device(rmaster, host):
    """A device driver on port 1, connected."""
    dev = FakeDevice(rmaster, 1, host)
    dev.connect(iodd=host)
    rmaster.calls.clear()
    return dev
