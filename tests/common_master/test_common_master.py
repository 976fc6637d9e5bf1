"""The common master driver object and the device check after a port configuration."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb
from fake_common_master import FakeFamily

MD = pb.IoddMasterDriver
Mode, Dio = MD.Mode, MD.DioMode


def test_construction_sizes_the_port_caches(registry):
    m = pb.CommonMasterDriver(None, "127.0.0.7", {}, False, 3)
    assert isinstance(m, MD)
    assert m.numPorts == 3 and m.address == "127.0.0.7"
    assert m._portsActivated == [False] * 3 and m._status == [0] * 3
    assert m._inspLevels == [None] * 3
    # The mode caches stay as the master-driver constructor leaves them.
    assert m._portModes == [] and m._dioModes == []
    assert m._pdByteLenSupport is False and m._pdStreamEnd is False
    assert m._checkDevSetPortRepeats == 21
    assert m._dioPorts == [] and m._threadLock is not None
    with pytest.raises(TypeError):
        pb.CommonMasterDriver(None, "127.0.0.8", {}, False)


@pytest.mark.parametrize("value,repeats", [(-5, 0), (0, 0), ("7", 7), (3.9, 3)])
def test_check_repeats_option(registry, value, repeats):
    m = pb.CommonMasterDriver(None, "127.0.0.7", {"checkDevSetPortRepeats": value}, False, 1)
    assert m._checkDevSetPortRepeats == repeats


def test_check_repeats_option_that_is_no_number(registry):
    with pytest.raises(ValueError):
        pb.CommonMasterDriver(None, "127.0.0.7", {"checkDevSetPortRepeats": "many"}, False, 1)


def test_an_address_with_a_master_is_refused(registry):
    registry.known.add("127.0.0.7")
    with pytest.raises(Ostrel.DriverException, match="master already active"):
        FakeFamily("127.0.0.7")


# ---------------------------------------------------------------------------
# _updatePortCfg

def IOL(code=0x8011):
    return Ostrel.IOLinkException("no answer", code)


@pytest.mark.parametrize("reads,sleeps,warned", [
    # The device answers on the third read.
    ([b"", IOL(), b"\x01" * 16], [0.333] * 3, False),
    # Never answers: one warning, after the last of the 21 tries.
    ([IOL()], [0.333] * 21, True),
    ([Ostrel.RequestException("HTTP 500", 500)], [0.333] * 21, True),
    # The last try came back empty: nothing is reported.
    ([IOL()] * 20 + [b""], [0.333] * 21, False),
])
def test_device_check_after_activating_the_last_port(family, clock, logger, reads, sleeps,
                                                     warned):
    family.reads[1] = list(reads)
    family._updatePortCfg(1, Mode.OPERATE, None, True, True)
    assert clock.sleeps == sleeps
    assert [c for c in family.calls if c[0] == "read"] == [("read", 1, 0, True)] * len(sleeps)
    assert family._portModes[1] is Mode.OPERATE and family._portsActivated[1] is True
    assert "clearStatus" not in family.names()
    expected = ["127.0.0.9, port 1: set port mode failed reading device: %s" % reads[-1]]
    assert logger.texts("warning") == (expected if warned else [])


def test_device_check_passes_other_errors_on(family, clock):
    family.reads[0] = [b"", KeyError("boom")]
    with pytest.raises(KeyError):
        family._updatePortCfg(0, Mode.PREOPERATE, Dio.INPUT, True, False)
    # The caches were written before the check began.
    assert family._portModes[0] is Mode.PREOPERATE and family._dioModes[0] is Dio.INPUT
    assert clock.sleeps == [0.333, 0.333]


@pytest.mark.parametrize("pinCQ,cached,check,repeats,waits", [
    (Mode.INACTIVE, True, True, 21, [0.7]),
    (Mode.SIO_INPUT, True, True, 21, [0.7]),
    (Mode.OPERATE_FALLBACK, True, True, 21, [0.7]),
    (Mode.OPERATE, False, False, 21, [0.7]),           # check switched off by the caller
    (Mode.OPERATE, False, True, 0, [0.7]),             # no repeats configured
    (None, False, True, 21, [0.7]),                    # the cached state decides
    (None, True, True, 2, [0.333, 0.333]),
])
def test_settle_wait_instead_of_device_check(family, clock, pinCQ, cached, check, repeats,
                                             waits):
    family._portsActivated[2] = cached
    family._portModes[2] = "cached mode"
    family._checkDevSetPortRepeats = repeats
    family._updatePortCfg(2, pinCQ, None, True, False, check)
    assert clock.sleeps == waits
    if pinCQ is None:
        assert family._portModes[2] == "cached mode" and family._portsActivated[2] is cached
        assert "clearStatus" not in family.names()
    else:
        activated = pinCQ in (Mode.OPERATE, Mode.PREOPERATE)
        assert family._portModes[2] is pinCQ and family._portsActivated[2] is activated
        assert (("clearStatus", 2) in family.calls) is not activated


def test_not_last_port_returns_at_once(family, clock):
    family._updatePortCfg(3, Mode.OPERATE, Dio.OUTPUT, False, False)
    family._updatePortCfg(0, Mode.INACTIVE, None, False, False)
    assert clock.sleeps == [] and "read" not in family.names()
    assert family._portModes[3] is Mode.OPERATE and family._dioModes[3] is Dio.OUTPUT
    assert family._portsActivated[3] is True and family._portsActivated[0] is False
    assert ("clearStatus", 0) in family.calls


def test_port_outside_the_caches(family):
    with pytest.raises(IndexError):
        family._updatePortCfg(9, Mode.OPERATE, None, True, False)
