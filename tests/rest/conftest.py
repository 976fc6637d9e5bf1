"""Fixtures of the REST master tests: the fake REST master on loopback, a
REST IP base driver, and a master connected to the fake."""
import pytest

from brevant.base import _Pelvane as pv
from peers.ip_families import close_driver, loopback_interfaces  # noqa: F401  (fixture)
from peers.rest_master import RestMaster
from rest_fixtures import connect_master, drv, fake, master  # noqa: F401  (fixtures)


@pytest.fixture
def vendor_master(drv):
    """make(vendor) -> (fake, master): a fake REST master of that vendor
    ("balluff", "sick" or None) and a master driver connected to it; the fake
    forgets the requests of connecting."""
    made = []

    def make(vendor, **attrs):
        f = RestMaster(vendor=vendor)
        for name, value in attrs.items():
            setattr(f, name, value)
        made.append((f, None))
        md = connect_master(drv, f)
        made[-1] = (f, md)
        f.clear()
        return f, md
    yield make
    for f, md in made:
        if md is not None and md.connected():
            md.disconnect(force=True)
        f.close()
