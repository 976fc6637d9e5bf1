"""The master event table and the mode and type fields of raw event bytes."""
import pytest

from brevant.base import _PelvaneBase as pb

CMD = pb.CommonMasterDriver


@pytest.fixture
def enums():
    """The event enumerations of the device driver."""
    return pb.Pelvane


@pytest.mark.parametrize("raw,mode", [
    (0xC3, "APPEARED"), (0x92, "DISAPPEARED"), (0x54, "SINGLE_SHOT"), (0x3F, None),
    (0x1C0, "APPEARED"),            # bits above the octet do not count
    (True, None),
])
def test_mode_from_raw(enums, raw, mode):
    got = CMD._evModeFromRaw(raw)
    if mode is None:
        assert got == 0 and type(got) is int
    else:
        assert got is getattr(enums.EventMode, mode)


@pytest.mark.parametrize("raw,kind", [
    (0xF0, "ERROR"), (0xA8, "WARNING"), (0x1F, "NOTIFICATION"), (0xCF, None), (0x30, "ERROR"),
])
def test_type_from_raw(enums, raw, kind):
    got = CMD._evTypeFromRaw(raw)
    if kind is None:
        assert got == 0 and type(got) is int
    else:
        assert got is getattr(enums.EventType, kind)


def test_decoders_are_static(enums):
    assert isinstance(vars(CMD)["_evModeFromRaw"], staticmethod)
    assert isinstance(vars(CMD)["_evTypeFromRaw"], staticmethod)
    with pytest.raises(TypeError):
        CMD._evModeFromRaw("\xc0")


def test_event_table_sections():
    events = CMD._masterEvents
    assert list(events) == ["TMG", "IFM", "STD"]
    tmg, ifm, std = events["TMG"], events["IFM"], events["STD"]
    assert (len(tmg), len(ifm), len(std)) == (28, 42, 9)
    prefix, appearing, disappearing = tmg[16]
    assert prefix.endswith(": ") and (appearing, disappearing) == ("line break",
                                                                   "device is in operate")
    assert tmg[72] == "cycle time not matching"
    assert ifm[2] == "a frame with a CRC error has been received"
    assert ifm[0x1800] == ("No Device", "IO-Link - No device information: no IO-Link device "
                           "connected - pull/plug deactivated")
    assert std[0x1800] == std[0xFF22] == "No Device communication (COMLOST)"
    assert std[0x6001] == "Revision fault \u2013 incompatible protocol version"
    assert all(isinstance(v, tuple) and len(v) == 2 for c, v in ifm.items() if c not in tmg)
