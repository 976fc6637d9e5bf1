"""Fixtures of the interrupt sweep: `family(name)` starts that family's fakes
and gives the family (sweep_world.py); its fakes stop with the test."""
import pytest

from sweep_world import FAMILIES


@pytest.fixture
def family(monkeypatch):
    made = []

    def make(name):
        f = FAMILIES[name](monkeypatch)
        made.append(f)
        return f
    yield make
    for f in made:
        f.close()
