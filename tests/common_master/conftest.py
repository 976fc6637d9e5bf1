"""Fixtures of the common master driver's tests."""
import pytest

from fake_common_master import FakeFamily


@pytest.fixture
def family(clock, logger, registry):
    """A four-port fake family on the virtual clock."""
    return FakeFamily(clock=clock)
