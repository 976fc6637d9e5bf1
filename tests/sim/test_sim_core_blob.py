"""The BLOB transfer channel of the simulated device (index 50, subindex 0)."""
import time
import types
import zlib

import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from host.sim_device import blob_device, sensor_device
from host.sim_master import make_core


@pytest.fixture
def core():
    core = make_core(blob_device())
    core.setChunkDuration(0)
    return core


def send(core, *octets):
    return core.write(50, 0, bytes(octets))


def recv(core):
    return core.read(50)


def start(core, bid):
    return send(core, 0xF1, *(bid & 0xFFFF).to_bytes(2, "big"))


def error_code(call, *args):
    with pytest.raises(Ostrel.IOLinkException) as info:
        call(*args)
    return info.value.code


def state(core):
    return core._blobId, core._blobState, core._blobPointer


def crc(data):
    return zlib.crc32(data).to_bytes(4, "big")


# -- accessors ---------------------------------------------------------------------

def test_contents_by_absolute_id(core):
    core.setBlobRead(-5, b"abc")
    assert [core._getBlobRead(5), core._getBlobRead(-5), core.getBlobWritten(5),
            core._getBlobWritten(-5)] == [b"abc"] * 4
    assert core.getBlobWritten(99) == b""


def test_channel_needs_a_blob_profile():
    core = make_core(sensor_device())
    assert core._hasBlobCh() is False and core._isBlobCh(50, 0) is False
    blob = make_core(blob_device())
    assert blob._isBlobCh(50, 0) is True and blob._isBlobCh(50, 1) is False
    assert blob._isBlobCh(49, 0) is False
    assert make_core(sensor_device(profiles=(0x31,)))._hasBlobCh() is True


def test_chunk_duration(core):
    core.setChunkDuration("0.5")
    assert core._blobChunkDuration == 0.5
    with pytest.raises(ValueError):
        core.setChunkDuration("soon")
    assert core._blobChunkDuration == 0.5


def test_started_guard(core):
    assert error_code(core._checkBlobStarted) == 0x8030
    start(core, -1)
    assert core._checkBlobStarted() is None


# -- upload --------------------------------------------------------------------------

def test_upload_of_empty_content(core):
    assert start(core, -1) == 0
    assert core.read(49) == b"\xFF\xFF"
    assert recv(core) == b"\x10\0\0\0\0"
    assert recv(core) == b"\x30"
    assert recv(core) == b"\x40" + crc(b"") and recv(core) == b"\x40" + crc(b"")
    assert send(core, 0xF2) == 0 and state(core)[:2] == (0, 0)


@pytest.mark.parametrize("size,codes", [
    (200, [0x30]), (201, [0x20, 0x30]),
    (3400, list(range(0x20, 0x30)) + [0x30]),
    (3600, list(range(0x20, 0x30)) + [0x20, 0x30])])
def test_upload_segments(core, size, codes):
    content = bytes(k % 251 for k in range(size))
    core.setBlobRead(-5, content)
    start(core, -5)
    assert recv(core) == b"\x10" + size.to_bytes(4, "big")
    answers = [recv(core) for _ in codes]
    assert [a[0] for a in answers] == codes
    assert b"".join(a[1:] for a in answers) == content
    assert all(len(a) == 201 for a in answers[:-1])
    assert recv(core) == b"\x40" + crc(content)


def test_reads_that_the_state_refuses(core):
    assert error_code(recv, core) == 0x8020          # no transfer open
    start(core, 5)
    recv(core)
    assert error_code(recv, core) == 0x8020          # data read during a download
    send(core, 0x30, 1, 2)
    assert error_code(recv, core) == 0x8020          # waiting for the master's CRC
    assert state(core)[1] == 19


# -- download ------------------------------------------------------------------------

@pytest.mark.parametrize("bid,size", [(5, 100000), (1, 4000000)])
def test_download_start_reports_the_sizes(core, bid, size):
    start(core, bid)
    assert recv(core) == b"\x11" + size.to_bytes(4, "big") + b"\xC9"


def download(core, bid, content):
    start(core, bid)
    recv(core)
    full = len(content) // 200
    for n in range(full):
        assert send(core, 0x20 | n % 16, *content[200 * n:200 * (n + 1)]) == 0
    assert send(core, 0x30, *content[200 * full:]) == 0
    assert send(core, 0x40, *crc(content)) == 0


def test_download_and_upload_it_back(core):
    content = bytes(k % 13 for k in range(3650))
    download(core, 5, content)
    assert recv(core) == b"\x40" + crc(content)
    assert send(core, 0xF2) == 0
    assert core.getBlobWritten(5) == content
    start(core, -5)
    recv(core)
    data = b""
    while True:
        answer = recv(core)
        data += answer[1:]
        if answer[0] == 0x30:
            break
    assert data == content


def test_repeated_segment_replaces_the_last_one(core):
    start(core, 5)
    recv(core)
    send(core, 0x20, *b"a" * 200)
    send(core, 0x20, *b"b" * 200)                   # the master repeats segment 0
    assert core.getBlobWritten(5) == b"b" * 200 and state(core)[1] == 3
    send(core, 0x21, *b"c" * 200)
    assert core.getBlobWritten(5) == b"b" * 200 + b"c" * 200


def test_wrong_segment_counters(core):
    start(core, 5)
    recv(core)
    assert error_code(send, core, 0x2F, *bytes(200)) == 0x8030   # nothing stored to repeat
    assert error_code(send, core, 0x22, *bytes(200)) == 0x8030
    assert state(core) == (5, 2, 0) and core.getBlobWritten(5) == b""


def test_last_segment_alone_and_crc_check(core):
    start(core, 5)
    recv(core)
    send(core, 0x30)
    assert core.getBlobWritten(5) == b"" and state(core)[1] == 19
    assert error_code(send, core, 0x40, 0, 0, 0, 1) == 0x8040
    assert state(core)[1] == 19
    assert send(core, 0x40, *crc(b"")) == 0 and state(core)[1] == 18


@pytest.mark.parametrize("message", [b"", b"\x20" + bytes(200), b"\x40" + bytes(4),
                                     b"\xF1\x00", b"\x99"])
def test_messages_that_match_no_case(core, message):
    start(core, 5)                                    # state 1: no data yet
    assert error_code(core.write, 50, 0, message) == 0x8040
    assert state(core) == (5, 1, 0)


def test_start_refusals(core):
    assert error_code(start, core, 7) == 0x8030       # not allowed by the IODD
    start(core, -1)
    assert error_code(start, core, 5) == 0x8022       # a transfer is open
    assert state(core) == (-1, 1, 0)
    no31 = make_core(sensor_device(profiles=(0x30,), blobIds={1}))
    assert error_code(start, no31, 1) == 0x8030


def test_start_with_id_zero_is_refused():
    core = make_core(blob_device(blobIds={0, 5}))
    assert error_code(start, core, 0) == 0x8030
    assert state(core) == (0, 0, 0)


def test_data_written_during_an_upload_is_refused(core):
    core.setBlobRead(-5, b"keep")
    start(core, -5)
    recv(core)
    assert error_code(send, core, 0x20, *bytes(200)) == 0x8020
    assert error_code(send, core, 0x30, 1) == 0x8020
    assert core._getBlobRead(-5) == b"keep"


def test_abort_and_end(core):
    assert error_code(send, core, 0xF0) == 0x8030     # nothing to abort
    download(core, 5, b"xyz")
    assert error_code(start, core, 5) == 0x8022
    assert send(core, 0xF0) == 0 and state(core)[:2] == (0, 0)
    assert core.getBlobWritten(5) == b"xyz"
    start(core, 5)
    assert error_code(send, core, 0xF2) == 0x8030     # end before the data is done
    assert core.getBlobWritten(5) == b""              # a new download starts empty


def test_channel_bypasses_parameter_handling(core):
    calls = []
    core.setWriteCallback(-1, 0, lambda *a: calls.append(a))
    start(core, -1)
    recv(core)
    assert calls == [] and 50 not in core.data
    assert core.stat.receiveDuration.getStat() is None


def test_pause_per_segment(core, monkeypatch):
    pauses = []
    monkeypatch.setattr(M, "time", types.SimpleNamespace(time=time.time,
                                                         sleep=pauses.append))
    core.setChunkDuration(0.25)
    core.setBlobRead(-5, bytes(300))
    start(core, -5)
    recv(core)
    recv(core)
    recv(core)
    assert pauses == [0.25, 0.25]
    send(core, 0xF0)
    start(core, 5)
    recv(core)
    send(core, 0x20, *bytes(200))
    send(core, 0x30, 1)
    assert pauses == [0.25] * 3                       # none for the last segment
