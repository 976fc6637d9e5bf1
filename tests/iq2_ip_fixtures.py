"""An IQ2 Ethernet base driver on loopback, and fake IQ2 masters behind TCP
fronts on 127.0.0.x:10001."""
import pytest

from brevant.base import _Pelvane as pv
from peers.ip_families import (  # noqa: F401  (fixtures)
    close_driver, logger, loopback_interfaces, manager, statistics)
from peers.iq2_tcp import Iq2TcpMaster

LOOPBACK = {"addr": "127.0.0.1", "netmask": "/8", "broadcast": "127.255.255.255"}


@pytest.fixture
def base(logger, manager, statistics):  # noqa: F811
    drv = pv.Iq2IpBaseDriver(options={"interfaces": [LOOPBACK]})
    yield drv
    for master in list(manager.getMasterDrivers()):
        try:
            if master.connected():
                master.disconnect()
        except Exception:
            pass
    close_driver(drv)


@pytest.fixture
def peers():
    made = []

    def make(host="127.0.0.21"):
        p = Iq2TcpMaster(host)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


# Short waits, so that a silent master costs little.
FAST = {"general": {"tcpTimeout": 0.3, "receiveRetries": 3}}
