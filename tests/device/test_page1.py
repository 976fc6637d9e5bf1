"""Direct parameter page 1: the whole-page decoder, the single-field form and the
codecs of the length, cycle-time and revision bytes, with short and hostile
input."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb

Pv = pb.Pelvane

# A device with 3 octets in (no SIO), 2 bits out, vendor 300, device 263,
# revision 1.1, master cycle 0.5 ms, minimum cycle 3.0 ms.
PAGE = bytes.fromhex("00 05 1E 00 11 82 02 01 2C 00 01 07 00 00 00 00")

EXPECTED = {
    "Device ID": 263,
    "Vendor ID": 300,
    "IO-Link Version ID": "1.1",
    "Master Cycle Time": "0.5ms",
    "Min Cycle Time": "3.0ms",
    "Process Data Input Length": {"Type": "3 octets", "Byte Length": 3, "SIO Supported": False},
    "Process Data Output Length": {"Type": "2 bits", "Byte Length": 1},
    "Frame Capability": Ostrel.parseMseqCapability(0, 3, 1),
}


@pytest.mark.parametrize("page", [PAGE, bytearray(PAGE), list(PAGE), tuple(PAGE),
                                  "".join(map(chr, PAGE))],
                         ids=["bytes", "bytearray", "list", "tuple", "text"])
def test_whole_page(page):
    p1, pd_in, pd_out, cycle = Pv.parseDirectParameterPage(page)
    assert p1 == EXPECTED
    assert list(p1) == list(EXPECTED)       # keys in their documented order
    assert list(p1["Process Data Input Length"]) == ["Type", "Byte Length", "SIO Supported"]
    assert (pd_in, pd_out, cycle) == (3, 1, 0.5)


@pytest.mark.parametrize("subIdx", [0, 0.0, False])
def test_any_subindex_equal_to_zero_decodes_the_whole_page(subIdx):
    assert Pv.parseDirectParameterPage(page=PAGE, subIdx=subIdx)[0] == EXPECTED


def test_master_cycle_time_states_none_and_reserved():
    assert Pv.parseDirectParameterPage(b"\x00\x00" + PAGE[2:])[3] is None
    p1, _, _, cycle = Pv.parseDirectParameterPage(b"\x00\xC0" + PAGE[2:])
    assert cycle == -1 and p1["Master Cycle Time"] == "invalid (192)"


@pytest.mark.parametrize("length,device_id,vendor_id", [
    (7, 0, 0),          # neither ID slice holds anything
    (8, 0, 1),          # vendor ID from its first octet alone
    (9, 0, 300),
    (10, 0, 300),       # byte 9 is 0 here
    (12, 263, 300),
    (16, 263, 300),
])
def test_short_pages_decode_the_ids_they_hold(length, device_id, vendor_id):
    p1 = Pv.parseDirectParameterPage(PAGE[:length])[0]
    assert (p1["Device ID"], p1["Vendor ID"]) == (device_id, vendor_id)


def test_ten_bytes_give_the_device_id_of_byte_nine():
    page = PAGE[:9] + b"\x2A"
    assert Pv.parseDirectParameterPage(page)[0]["Device ID"] == 42


@pytest.mark.parametrize("page,error", [
    (PAGE[:6], IndexError),
    (b"", IndexError),
    (list(PAGE[:9]) + [256], ValueError),          # an ID octet out of range
    (list(PAGE[:7]) + [-1, 0], ValueError),
    (list(PAGE[:7]) + [1.5, 0], TypeError),
    ([0, 1.5] + list(PAGE[2:]), TypeError),        # a cycle-time byte that is no integer
    (list(PAGE[:5]) + [2 ** 80] + list(PAGE[6:]), OverflowError),
    (None, TypeError),
])
def test_hostile_pages_raise_the_interpreters_errors(page, error):
    with pytest.raises(error):
        Pv.parseDirectParameterPage(page)


@pytest.mark.parametrize("subIdx,expected", [
    (1, 0x82),
    (2, "35.2ms"),
    (3, "35.2ms"),
    (4, Ostrel.parseMseqCapability(0x82, 0, 0)),
    (5, "8.2"),
    (6, {"Type": "3 octets", "Byte Length": 3, "SIO Supported": False}),
    (7, {"Type": "3 octets", "Byte Length": 3}),
    (8, 0x82),
    (-1, 0x82),
    ("6", 0x82),
])
def test_single_field(subIdx, expected):
    assert Pv.parseDirectParameterPage(b"\x82", subIdx) == expected
    assert Pv.parseDirectParameterPage([0x82, 0xFF], subIdx) == expected


def test_single_field_of_an_empty_read():
    with pytest.raises(IndexError):
        Pv.parseDirectParameterPage(b"", 6)


@pytest.mark.parametrize("value,sio,dictionary,bits", [
    (0x40, True, {"Type": "none", "Byte Length": 0, "SIO Supported": True}, 0),
    (0x40, False, {"Type": "none", "Byte Length": 0}, 0),
    (0x9F, False, {"Type": "32 octets", "Byte Length": 32}, 256),
    (0x80, False, {"Type": "1 octets", "Byte Length": 1}, 8),     # reserved, decoded anyway
    (0x10, False, {"Type": "16 bits", "Byte Length": 2}, 16),
    (0x09, False, {"Type": "9 bits", "Byte Length": 2}, 9),
    (0x01, True, {"Type": "1 bits", "Byte Length": 1, "SIO Supported": False}, 1),
    (0x20, False, {"Type": "none", "Byte Length": 0}, 0),            # bit 5 is ignored
    (0x1C2, False, {"Type": "3 octets", "Byte Length": 3}, 24),      # only the low byte counts
    (True, False, {"Type": "1 bits", "Byte Length": 1}, 1),
])
def test_parse_pd_length(value, sio, dictionary, bits):
    assert Pv.parsePdLength(value, isPdIn=sio) == (dictionary, bits)


@pytest.mark.parametrize("bits,sio,byte", [
    (0, False, 0), (0, True, 0), (None, True, 0), (1, False, 1), (8, False, 8),
    (16, False, 16), (16, True, 80), (17, False, 130), (24, False, 130), (25, False, 131),
    (32, False, 131), (32, True, 195), (255, False, 159), (256, False, 159),
])
def test_encode_pd_length(bits, sio, byte):
    assert Pv.encodePdLength(bits, sio) == byte


def test_encode_pd_length_takes_the_sio_flag_under_either_name():
    assert Pv.encodePdLength(32, single=True) == Pv.encodePdLength(pdLen=32, sio=True) == 195
    assert Pv.encodePdLength(8, sio=False, single=False) == 8


def test_encoded_lengths_read_back_as_the_octets_that_hold_them():
    for bits in range(1, 257):
        pd, decoded_bits = Pv.parsePdLength(Pv.encodePdLength(bits, True), True)
        assert pd["SIO Supported"] is True
        if bits <= 16:
            assert decoded_bits == bits
        else:
            assert pd["Byte Length"] == (bits + 7) // 8 and decoded_bits >= bits


@pytest.mark.parametrize("bits", [257, 1000, -1])
def test_encode_pd_length_refuses_what_the_byte_cannot_state(bits):
    with pytest.raises(Ostrel.DriverException, match=f"{bits} bits"):
        Pv.encodePdLength(bits)


@pytest.mark.parametrize("byte,ms,text", [
    (0, None, "none"),
    (0x01, 0.1, "0.1ms"),
    (0x03, 0.1 * 3, "0.3ms"),           # computed, not rounded
    (0x3F, 0.1 * 63, "6.3ms"),
    (0x40, 6.4, "6.4ms"),
    (0x7F, 6.4 + 0.4 * 63, "31.6ms"),
    (0x80, 32.0, "32.0ms"),
    (0xBF, 32 + 1.6 * 63, "132.8ms"),
    (0xC0, -1, "invalid (192)"),
    (0xFF, -1, "invalid (255)"),
    (0x100, 0.0, "0.0ms"),              # not 0: only the low bits hold the time
])
def test_cycle_time(byte, ms, text):
    assert Pv.parseCycleTimeMs(byte) == (ms, text)
    assert type(Pv.parseCycleTimeMs(byte)[0]) is type(ms)
    assert Pv.parseCycleTime(cycleTime=byte) == text


@pytest.mark.parametrize("value,text", [(0x11, "1.1"), (0x10, "1.0"), (0, "0.0"),
                                        (0xFF, "15.15"), (0x123, "18.3")])
def test_iol_revision(value, text):
    assert Pv.parseIolRev(value) == text


@pytest.mark.parametrize("codec", [Pv.parsePdLength, Pv.parseCycleTimeMs, Pv.parseCycleTime,
                                   Pv.parseIolRev, Pv.encodePdLength])
@pytest.mark.parametrize("value", [1.0, "3", b"\x03"])
def test_field_codecs_refuse_what_is_no_integer(codec, value):
    with pytest.raises(TypeError):
        codec(value)


def test_to_str():
    text = "abc"
    assert Pv.toStr(text) is text
    assert Pv.toStr(b"abc") == "abc" and Pv.toStr(bytearray(b"\xc3\xa4")) == "\u00e4"
    with pytest.raises(UnicodeDecodeError):
        Pv.toStr(b"\xff")


def test_a_family_that_redefines_a_codec_leaves_the_page_decoder_alone():
    class Family(pb.CommonDrv):
        @staticmethod
        def parsePdLength(pdLen, isPdIn=False):
            raise AssertionError("not called")

    assert Family.parseDirectParameterPage(PAGE)[0] == EXPECTED
