"""Fixtures of the master-driver core's tests."""
import pytest

from fake_master import FakeMaster


@pytest.fixture
def master(registry, stats):
    """A four-port fake master on the fake registry and statistics root."""
    return FakeMaster()
