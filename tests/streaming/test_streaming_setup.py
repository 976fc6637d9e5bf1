"""The check of a requested sample time against a master's streaming limits,
which chooses hardware streaming or timed reading."""
import pytest

from brevant.base import Ostrel
from fake_stream import ADDRESS

GRID = (1, 10, 2550, 0.5)          # scale, minDt, maxDt, minDtTimedMs
NO_HW = (1, 2147483647, -1, 50)


@pytest.mark.parametrize("limits,request_ms,timed,expected", [
    (GRID, 100, None, (100, 1, False)),
    (GRID, 5, None, (50, 0.1, True)),
    (GRID, 3000, None, (30000, 0.1, True)),
    (GRID, 100, True, (1000, 0.1, True)),
    (GRID, 12.7, None, (12, 1, False)),
    (GRID, 100, 0, (100, 1, False)),
    (GRID, 100, 1, (1000, 0.1, 1)),
    (NO_HW, 100, None, (1000, 0.1, True)),
    # Float noise: 5.3 / 0.1 is 52.999..., still 53 steps of 0.1 ms.
    (GRID, 5.3, True, (53, 0.1, True)),
    ((10, 5, 255, 10.0), 100, None, (10, 10, False)),
])
def test_mode_and_steps(sm, limits, request_ms, timed, expected):
    scale, minDt, maxDt, minTimed = limits
    result = sm._checkStreamSetup(request_ms, scale, minDt, maxDt, minTimed, timed)
    assert result == expected
    assert type(result[0]) is int and type(result[2]) is type(expected[2])


@pytest.mark.parametrize("limits,request_ms,timed,error,text", [
    (GRID, 0.2, None, Ostrel.DriverException,
     "Too low sample time (min. is 10 ms, hw=True): " + ADDRESS),
    (GRID, 70000, True, Ostrel.DriverException,
     "Too high sample time (max. is 60000.0 ms, hw=False): " + ADDRESS),
    (GRID, 0.3, True, Ostrel.DriverException,
     "Too low sample time (min. is 0.5 ms, hw=False): " + ADDRESS),
    (GRID, 3000, False, Ostrel.DriverException,
     "Too high sample time (max. is 2550 ms, hw=True): " + ADDRESS),
    (NO_HW, 20, None, Ostrel.NotSupportedError, "Hardware streaming not available: " + ADDRESS),
    (NO_HW, 100, False, Ostrel.NotSupportedError,
     "Hardware streaming not available: " + ADDRESS),
    ((1, 10, 10, 0.5), 10, False, Ostrel.DriverException,
     "Hardware streaming not implemented yet: " + ADDRESS),
    ((1, 10, 2550, 60000), 100, True, Ostrel.DriverException,
     "Hardware streaming not implemented yet: " + ADDRESS),
])
def test_refusals(sm, limits, request_ms, timed, error, text):
    scale, minDt, maxDt, minTimed = limits
    with pytest.raises(error) as info:
        sm._checkStreamSetup(request_ms, scale, minDt, maxDt, minTimed, timed)
    assert str(info.value.message) == text
