"""Decoders of the object layer over random input and mutations of valid
data: data-storage content, direct parameter page 1 and its fields, the
M-sequence capability, the hex helpers. Each returns or raises an exception
of ours; nothing else gets out."""
import struct

from hypothesis import given, strategies as st

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as P
from fuzzing import mutated, outcome

PAGE1 = [bytes([0, 0x1E, 0x17, 0x21, 0x11, 0x83, 0x81, 0x01, 0x23, 0x04, 0x56, 0x78, 0, 0, 0,
                0]), bytes(16)]
DS = [struct.pack(">HBB", 64, 0, 2) + b"\x01\x02" + struct.pack(">HBB", 65, 1, 0),
      struct.pack("<HBB", 300, 2, 3) + b"abc" + b"\0\0"]
byte_value = st.integers(0, 255)
any_int = st.integers(-2 ** 63, 2 ** 63 - 1)


@given(mutated(DS), st.sampled_from(["big", "little"]))
def test_data_storage_content(content, endian):
    result = outcome(P.IoddMasterDriver._decodeDS, content, endian)
    if not isinstance(result, Exception):
        order, table = result
        assert all(table[i][s] is not None for i, s in order)
        # What was read writes back to the same entries.
        again = P.IoddMasterDriver._encodeDS(order, table, ">H" if endian == "big" else "<H")
        assert P.IoddMasterDriver._decodeDS(again, endian) == (order, table)


@given(mutated(PAGE1, max_size=24), st.integers(0, 17))
def test_direct_parameter_page(page, sub):
    # A page too short for the fields read fails as an index beyond its end,
    # as it always has.
    outcome(P.Pelvane.parseDirectParameterPage, page, sub, allowed=(IndexError,))


@given(st.one_of(byte_value, any_int))
def test_page1_fields(value):
    for decode in (P.Pelvane.parsePdLength, P.Pelvane.parseCycleTime,
                   P.Pelvane.parseCycleTimeMs, P.Pelvane.parseIolRev):
        outcome(decode, value)


@given(st.one_of(byte_value, any_int), st.integers(0, 64), st.integers(0, 64))
def test_mseq_capability(cap, pd_in, pd_out):
    outcome(Ostrel.parseMseqCapability, cap, pd_in, pd_out)


@given(st.binary(max_size=300), st.text(max_size=3))
def test_hex_helpers(data, delim):
    text = Ostrel.toHexDelim(data, delim)
    if delim == "" and data:
        assert bytes.fromhex(text) == data
    outcome(Ostrel.toHex, data)
