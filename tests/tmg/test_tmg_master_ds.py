"""Data storage of the TMG master against a fake TMG master: the command, the
read transfer of chunk telegrams, the write transfer, and a round trip."""
import threading

import pytest

from brevant.base import Ostrel
from fake_tmg_master import TMG, MD, sent
from peers.tmg_master import reply, telegram

DriverException = Ostrel.DriverException

CONTENT = (0x102, 0x030405, 0x0A0B0C0D, [(0x40, 0), (0x41, 2)],
           {0x40: {0: b"\x11\x22"}, 0x41: {2: bytes(range(200))}}, None)


def chunk(port, cnt, data, code=0x16):
    return reply(code, port, bytes([cnt]) + len(data).to_bytes(2, "little") + data)


def test_data_storage_command(tmg, peer, stats):
    assert tmg.dataStorageCommand(3, MD.DataStorageCmd.CLEAR) is None
    assert tmg.dataStorageCommand(1, 1) is None
    assert sent(peer) == ["06 00 02 15 03 03", "06 00 02 15 01 01"]
    assert peer.dsCommands == [(3, 3), (1, 1)]
    assert stats.devices[3].sendReceiveDuration.samples


def test_data_storage_command_refused(tmg, peer):
    peer.answer_next(telegram(0x05, b"\x02\x80\x30"))
    with pytest.raises(Ostrel.IOLinkException):
        tmg.dataStorageCommand(2, 2)


def test_round_trip(tmg, peer, clock):
    peer.chunkSize = 100
    tmg.setDataStorage(2, *CONTENT)
    image = TMG._genDataStorageData(*CONTENT)
    assert peer.images[2] == image and len(image) == 225
    counters = [r[5] for r in peer.requests if r[3] == 0x17]
    assert counters == [0x00, 0x01, 0x82]
    assert clock.sleeps == [1, 0.01, 0.01]
    peer.readChunkSize, peer.readOrder = 64, [1, 0, 3, 2]
    assert tmg.getDataStorage(2) == CONTENT[:5] + (None,)
    assert sent(peer)[-1] == "05 00 02 16 02"


@pytest.mark.parametrize("length, size, chunks", [
    (300, 128, [(0x00, 128), (0x01, 128), (0x82, 44)]),
    (256, 128, [(0x00, 128), (0x81, 128)]),
    (100, 128, [(0x80, 100)]),
    (128 * 128, 128, [(i, 128) for i in range(127)] + [(0xFF, 128)]),
])
def test_write_split(tmg, peer, clock, length, size, chunks):
    peer.chunkSize = size
    image = bytes(i % 251 for i in range(length))
    tmg._writeDataStorage(1, image)
    got = [(r[5], int.from_bytes(r[6:8], "little")) for r in peer.requests if r[3] == 0x17]
    assert got == chunks
    assert peer.images[1] == image
    assert sent(peer)[0] == "05 00 02 18 01"
    assert clock.sleeps == [1] + [0.01] * (len(chunks) - 1)


@pytest.mark.parametrize("answer, message", [
    (reply(0x18, 2, b"\x00\x80\x00"), "Invalid port data. Please send report!"),
    (reply(0x18, 1, b"\x00\x00\x00"), "Invalid data storage chunk size: 0"),
    (reply(0x18, 1, b"\x00\x01"), "Invalid data storage write start reply: 00 01"),
    (reply(0x18, 1, b"\x00\x01\x00"),
     "Data storage image too large: 300 Bytes in chunks of 1 (max. 128 chunks)"),
])
def test_write_start_refused_sends_no_chunk(tmg, peer, clock, answer, message):
    peer.answer_next(answer)
    with pytest.raises(DriverException) as e:
        tmg._writeDataStorage(1, bytes(300))
    assert e.value.message == message
    assert sent(peer, 0x17) == [] and clock.sleeps == []


def test_empty_image_is_not_sent(tmg, peer):
    with pytest.raises(DriverException, match="Empty data storage image"):
        tmg._writeDataStorage(1, b"")
    assert sent(peer, 0x17) == []


@pytest.mark.parametrize("handling", [False, True], ids=["", "in-an-except"])
@pytest.mark.parametrize("failing, nr", [(0, 0), (2, 2)])
def test_failed_chunk(tmg, peer, failing, nr, handling):
    peer.chunkSize = 128
    calls = []
    real = tmg._setDataStorageChunk

    def chunk_hook(port, cnt, data, stat, iodd=None):
        calls.append(cnt)
        if len(calls) == failing + 1:
            raise Ostrel.IOLinkException((0x80, 0x23), None)
        return real(port, cnt, data, stat, iodd)

    tmg._setDataStorageChunk = chunk_hook
    # A host may write from inside an `except` block of its own: the chunk's
    # error stays the context, not the host's exception.
    with pytest.raises(DriverException) as e:
        if handling:
            try:
                raise KeyError("the host's own")
            except KeyError:
                tmg._writeDataStorage(1, bytes(300))
        else:
            tmg._writeDataStorage(1, bytes(300))
    assert e.value.message == ("Failed to send DS chunk nr %d for 127.0.0.7: "
                               "IO-Link error code 0x8023" % nr)
    assert isinstance(e.value.__context__, Ostrel.IOLinkException)
    assert calls[-1] & 0x7F == nr


def test_single_chunk_failure_names_chunk_0(tmg, peer):
    peer.answer_next(reply(0x18, 1, b"\x00\x80\x00"), telegram(0x02, b"\x01\x09"))
    with pytest.raises(DriverException) as e:
        tmg._writeDataStorage(1, bytes(50))
    assert e.value.message == ("Failed to send DS chunk nr 0 for 127.0.0.7: "
                               "Unexpected master error code 127.0.0.7: 9")


# -- read transfer ---------------------------------------------------------------------------

def test_read_chunks_in_any_order(tmg, peer):
    peer.answer_next([chunk(1, 1, b"BB"), chunk(1, 0, b"AA"), chunk(1, 0, b"aa"),
                      chunk(1, 0x82, b"CC")])
    count, chunks = tmg._readDataStorage(1)
    assert (count, chunks) == (3, {0: b"aa", 1: b"BB", 2: b"CC"})


def test_read_of_a_port_without_image(tmg, peer):
    assert tmg._readDataStorage(0) == (0, {})
    assert tmg.getDataStorage(0) == (0, 0, 0, [], {}, 0)


def test_read_waits_for_a_chunk_with_payload(tmg, peer):
    # A final chunk without payload is not stored; the read goes on until the
    # transport gives up.
    peer.answer_next([chunk(1, 0, b"AA"), chunk(1, 0x81, b"")])
    with pytest.raises(Exception, match="timed out"):
        tmg._readDataStorage(1)


@pytest.mark.parametrize("answer, message", [
    (reply(0x16, 1, b"\x80" + (10).to_bytes(2, "little") + b"x" * 9),
     "Wrong data storage length: 9/10 Bytes"),
    (reply(0x16, 1, b"\x80\x0a"), "Wrong data storage length: -1/10 Bytes"),
    (telegram(0x18, b"\x01\x00\x05\x00"), "Failed to read data storage chunk: 18 01 00 05 00"),
])
def test_read_chunk_refused(tmg, peer, answer, message):
    peer.answer_next(answer)
    with pytest.raises(DriverException) as e:
        tmg._readDataStorage(1)
    assert e.value.message == message


def test_read_chunk_with_surplus(tmg, peer):
    tlg = reply(0x16, 1, b"\x80" + (10).to_bytes(2, "little") + bytes(range(12)))
    peer.answer_next(tlg)
    assert tmg._readDataStorage(1) == (1, {0: bytes(range(10))})


def test_read_chunk_record(tmg, peer, stats):
    peer.answer_next([chunk(1, 0x85, b"xyz")])
    tmg._sendTMGdata(b"\x05\x00\x02\x16\x01")
    record = tmg._readDataStorageChunk(stats.getDevStatistics(tmg, 1))
    assert record == (b"\x85\x03\x00xyz", 5, 0x80, 3)


# -- a read transfer over UDP among answers of earlier requests ------------------------------

NEW_CONTENT = CONTENT[:4] + ({0x40: {0: b"\x33\x44"}, 0x41: {2: bytes(range(199, -1, -1))}}, None)


@pytest.fixture
def ip_master(drv, masters, monkeypatch):
    """A TMG-IP master whose port 1 holds CONTENT's image in three chunks,
    port 0 a device with a parameter."""
    from brevant.base import _Pelvane as pv
    from brevant.base import _PelvaneBase as pb
    import time
    import types
    from peers.tmg_master import Device
    from tmg_rig import A

    quick = types.SimpleNamespace(time=time.time, monotonic=time.monotonic, sleep=lambda s: None)
    monkeypatch.setattr(pv, "time", quick)
    monkeypatch.setattr(pb, "time", quick)
    fake = masters[0]
    fake.peer.plug(0, Device(params={(0x10, 0): b"Acme"}))
    fake.peer.images[1] = TMG._genDataStorageData(*CONTENT)
    fake.peer.readChunkSize = 100
    m = pv.TmgIpMasterDriver(drv, A, connect=True)
    # One receive waits 2 s: far longer than the fake needs on a busy machine.
    drv.setTimeout(1.0)
    yield m, fake
    m.disconnect()


def test_data_storage_read_after_a_cut_read_gets_its_own_chunks(ip_master, sigint):
    m, fake = ip_master
    # The read's answer comes only when the data-storage read is sent, just
    # before its chunks.
    fake.hold_next(until=0x16)
    sigint.interrupts(lambda: fake.held, lambda: m.read(0, 0x10))
    assert m.getDataStorage(1) == CONTENT[:5] + (None,)
    assert m.read(0, 0x10) == b"Acme"


def split_udp_answer(fake, first):
    """The fake's next answer: its first datagram now, the rest a moment
    later; what the master answers next waits behind them, as a master
    answers in order."""
    real = fake.answer

    def answer(datagrams, to, now):
        fake.answer = real
        fake.sock.sendto(datagrams[0], to)
        fake.late.append((now + 0.5, datagrams[1:], to))
        first.set()
    fake.answer = answer


def split_line_answer(pty, first):
    """The same over the serial line: the first telegram of the next answer
    now, the rest a moment later, and every answer after them."""
    def telegrams(data):
        while data:
            n = int.from_bytes(data[:2], "little")
            yield data[:n]
            data = data[n:]

    def answer(data):
        if first.is_set():
            pty._write(0, [(0, data)])
            return
        head, *rest = telegrams(data)
        pty._write(0, [(0, head), (0.5, b"".join(rest))])
        first.set()
    pty._answer = answer


@pytest.fixture(params=["ip", "usb"])
def cut_transfer(request, monkeypatch):
    """A master whose data-storage image of port 1 comes in three chunks,
    the first now and the rest a moment later; a setter of the image."""
    first = threading.Event()
    if request.param == "ip":
        m, fake = request.getfixturevalue("ip_master")
        split_udp_answer(fake, first)
        return m, first, lambda content: fake.peer.images.__setitem__(
            1, TMG._genDataStorageData(*content))
    usb_base, pty = request.getfixturevalue("usb_base"), request.getfixturevalue("pty")
    m = usb_base.getMaster(pty.path, {"timeout": 1.0, "receiveRetries": 2}, True)
    request.addfinalizer(lambda: m.handle is not None and m.handle.close())
    pty.peer.readChunkSize = 100
    pty.peer.images[1] = TMG._genDataStorageData(*CONTENT, True)
    split_line_answer(pty, first)
    return m, first, lambda content: pty.peer.images.__setitem__(
        1, TMG._genDataStorageData(*content, True))


def test_data_storage_read_after_a_cut_transfer_gets_the_new_image(cut_transfer, sigint):
    m, first, set_image = cut_transfer
    sigint.interrupts(first.is_set, lambda: m.getDataStorage(1))
    counter = m.baseDrv if hasattr(m.baseDrv, "_udp") else m
    assert counter._eventCheckDisabled == 0
    set_image(NEW_CONTENT)
    assert m.getDataStorage(1) == NEW_CONTENT[:5] + (None,)
    assert m.getDataStorage(1) == NEW_CONTENT[:5] + (None,)
