"""A port outside a master's range is refused the same way in every family,
before anything is sent."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv

FAMILIES = [pv.TmgIpMasterDriver, pv.TmgUsbSerialMasterDriver, pv.RestIpMasterDriver,
            pv.Iq2IpMasterDriver, pv.Iq2UsbSerialMasterDriver]

CALLS = {
    "read": lambda m, p: m.read(p, 0x10),
    "write": lambda m, p: m.write(p, 0x18, 0, b"x", None),
}
PD_CALLS = {
    "readProcessData": lambda m, p: m.readProcessData(p, None),
    "writeProcessData": lambda m, p: m.writeProcessData([0, p], [b"\x01", b"\x02"], None),
}


def bare(cls, ports=4):
    """A master driver with its port count and address and nothing else: no
    link, so any exchange would fail with an error of its own."""
    m = cls.__new__(cls)
    m.address, m.numPorts, m._pdOutValid = "127.0.0.9", ports, True
    return m


def cases():
    for cls in FAMILIES:
        for name, call in CALLS.items():
            yield pytest.param(cls, call, id=f"{cls.__name__}-{name}")
        if cls is pv.RestIpMasterDriver:      # TMG reads negative ports from the end
            for name, call in PD_CALLS.items():
                yield pytest.param(cls, call, id=f"{cls.__name__}-{name}")


@pytest.mark.parametrize("cls, call", list(cases()))
@pytest.mark.parametrize("port", [4, -1, 1000])
def test_port_out_of_range_is_refused_before_sending(cls, call, port):
    with pytest.raises(Ostrel.DriverException,
                       match=rf"^127\.0\.0\.9: port {port} out of range \(0 to 3\)$"):
        call(bare(cls), port)
