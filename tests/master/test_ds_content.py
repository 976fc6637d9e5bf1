"""Data-storage content list: IoddMasterDriver._encodeDS / _decodeDS."""
import random
import struct

import pytest

from brevant.base import Ostrel
from brevant.base._PelvaneBase import IoddMasterDriver as M

ENTRY = bytes.fromhex("0001 00 02 aabb")  # index 1 (big-endian), subindex 0, two bytes


@pytest.mark.parametrize("content, order, expected", [
    (b"", "little", ([], {})),
    (b"\x00\x00", "big", ([], {})),
    (b"\x00", "little", ([], {})),
    # Zero index ends the list: padding and whatever follows it are ignored.
    (ENTRY + b"\x00\x00\xff\xff\x07", "big", ([(1, 0)], {1: {0: b"\xaa\xbb"}})),
    (ENTRY + b"\x00", "big", ([(1, 0)], {1: {0: b"\xaa\xbb"}})),
    (bytes.fromhex("0500 03 00"), "little", ([(5, 3)], {5: {3: b""}})),
    # A repeated pair is listed twice; its last data wins.
    (bytes.fromhex("0200 01 01 11 0200 01 01 22 0200 02 00"), "little",
     ([(2, 1), (2, 1), (2, 2)], {2: {1: b"\x22", 2: b""}})),
    (bytes.fromhex("1234 01 02 0a0b"), "big", ([(0x1234, 1)], {0x1234: {1: b"\x0a\x0b"}})),
    (bytes.fromhex("3412 01 02 0a0b"), "little", ([(0x1234, 1)], {0x1234: {1: b"\x0a\x0b"}})),
])
def test_decode(content, order, expected):
    assert M._decodeDS(content, order) == expected
    order_list, table = M._decodeDS(dsbytes=bytearray(content), endian=order)
    assert (order_list, table) == expected
    assert all(type(v) is bytes for sub in table.values() for v in sub.values())


@pytest.mark.parametrize("content, end", [
    # The second entry declares five data bytes; none follow.
    (ENTRY + bytes.fromhex("0200 00 05"), 15),
    (bytes.fromhex("0100 00 ff") + b"\x01" * 10, 259),
    # Headers cut short: one to three bytes left, index not zero.
    (b"\x05", None),
    (b"\x01\x00", None),
    (b"\x01\x00\x00", None),
    (ENTRY + b"\x07", None),
    (ENTRY + b"\x00\x07\x01", None),
])
def test_decode_truncated_is_driver_error(content, end):
    with pytest.raises(Ostrel.DriverException) as err:
        M._decodeDS(content, "big")
    text = str(err.value.args[0])
    assert text.startswith("Data storage too short: ") and text.endswith(" Bytes")
    if end is not None:
        assert text == f"Data storage too short: {len(content) - 3}/{end} Bytes"


def test_decode_never_reads_past_the_buffer():
    # Hostile content: every outcome is a table or our own error, never a crash.
    rng = random.Random(1234)
    for _ in range(3000):
        content = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 24)))
        order = rng.choice(["big", "little"])
        try:
            pairs, table = M._decodeDS(memoryview(content), order)
        except Ostrel.DriverException:
            continue
        fmt = ">H" if order == "big" else "<H"
        if len(set(pairs)) == len(pairs):
            written = M._encodeDS(pairs, table, fmt)
            assert content.startswith(written)


def test_encode_examples_and_round_trip():
    data = {0x1234: {1: b"\x0a\x0b"}}
    assert M._encodeDS([(0x1234, 1)], data, "<H") == bytes.fromhex("3412 01 02 0a0b")
    assert M._encodeDS(indexList=[[0x1234, 1]], dsdata=data, endian=">H") == \
        bytes.fromhex("1234 01 02 0a0b")
    assert M._encodeDS([], data, "<H") == b""

    table = {0x10: {0: b"abc", 1: bytearray(b"x" * 255)}, 0x4000: {7: memoryview(b"")}, 9: {0: b"no"}}
    pairs = [(0x4000, 7), (0x10, 1), (0x10, 0)]
    for fmt, order in ((">H", "big"), ("<H", "little")):
        content = M._encodeDS(iter(pairs), table, fmt)
        # Only the listed pairs are written, in their order, without a terminator.
        assert len(content) == 4 * 3 + 255 + 3
        assert M._decodeDS(content, order) == (
            pairs, {0x4000: {7: b""}, 0x10: {1: b"x" * 255, 0: b"abc"}})


def test_encode_with_zero_index_reads_back_up_to_it():
    table = {1: {0: b"a"}, 0: {0: b"zz"}, 2: {0: b"b"}}
    content = M._encodeDS([(1, 0), (0, 0), (2, 0)], table, "<H")
    assert M._decodeDS(content, "little") == ([(1, 0)], {1: {0: b"a"}})


@pytest.mark.parametrize("pairs, table, error", [
    ([(1, 0)], {1: {0: b"x" * 256}}, struct.error),
    ([(1, 256)], {1: {256: b""}}, struct.error),
    ([(0x10000, 0)], {0x10000: {0: b""}}, struct.error),
    ([(-1, 0)], {-1: {0: b""}}, struct.error),
    ([(1.0, 0)], {1.0: {0: b""}}, struct.error),
    ([(1, 0)], {1: {1: b""}}, KeyError),
    ([(2, 0)], {1: {0: b""}}, KeyError),
    ([(1, 0, 0)], {1: {0: b""}}, ValueError),
    ([(1,)], {1: {0: b""}}, ValueError),
    ([5], {}, TypeError),
    ([(1, 0)], {1: {0: "text"}}, TypeError),
    ([(1, 0)], {1: {0: [1, 2]}}, TypeError),
])
def test_encode_errors(pairs, table, error):
    with pytest.raises(error):
        M._encodeDS([(3, 0)] + pairs, {3: {0: b"ok"}, **table}, ">H")


class Interrupted:
    def __iter__(self):
        raise KeyboardInterrupt


def test_ctrl_c_while_unpacking_an_index_pair_reaches_the_caller():
    with pytest.raises(KeyboardInterrupt):
        M._encodeDS([Interrupted()], {}, ">H")
    assert M._encodeDS([(1, 0)], {1: {0: b"\xaa\xbb"}}, ">H") == ENTRY


def test_bad_arguments():
    with pytest.raises(TypeError):
        M._decodeDS("0100", "big")
    with pytest.raises(Ostrel.DriverException):
        M._decodeDS(ENTRY, "<H")
    with pytest.raises(Ostrel.DriverException):
        M._encodeDS([(1, 0)], {1: {0: b""}}, "big")
    with pytest.raises(TypeError):
        M._decodeDS(ENTRY)
