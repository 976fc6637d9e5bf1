"""The REST fixtures other areas use too: the fake REST master on loopback
(`fake`), a REST IP base driver (`drv`) and a master connected to the fake
(`master`)."""
import pytest

from brevant.base import _Pelvane as pv
from peers.ip_families import close_driver
from peers.rest_master import RestMaster


@pytest.fixture
def fake():
    m = RestMaster()
    yield m
    m.close()


@pytest.fixture
def drv(logger, manager):
    d = pv.RestIpBaseDriver(options={"timeout": 3})
    yield d
    close_driver(d)


def connect_master(drv, fake):
    return drv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)


@pytest.fixture
def master(drv, fake):
    """A connected master; the fake forgets the requests of connecting."""
    md = connect_master(drv, fake)
    fake.clear()
    yield md
    if md.connected():
        md.disconnect(force=True)
