"""IQ2 data storage and streaming hooks."""
import types

import pytest

from brevant.base import Ostrel
from brevant.base import _Pelvane as pv

MD = pv.Iq2MasterDriver
Cmd = MD.DataStorageCmd


def test_upload_asks_the_device(iq2, peer, sleeps):
    assert iq2.dataStorageCommand(0, Cmd.UPLOAD) is None
    assert peer.commands(0x24) == [(0x24, bytes.fromhex("00020005"))]


def test_refused_data_storage_sends_nothing(iq2, peer):
    for cmd in (Cmd.DOWNLOAD, Cmd.CLEAR, 7):
        with pytest.raises(Ostrel.NotSupportedError,
                           match="Data Storage command not supported by Iq2 masters"):
            iq2.dataStorageCommand(0, cmd)
    with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
        iq2.getDataStorage(0)
    with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
        iq2.setDataStorage(0, 1, 2, 3, [], b"", b"")
    assert peer.requests == []


@pytest.mark.parametrize("system, minimum", [("Windows", 50), ("Linux", 1)])
def test_streaming_spec(iq2, monkeypatch, system, minimum):
    monkeypatch.setattr(pv, "platform", types.SimpleNamespace(system=lambda: system))
    assert iq2.getStreamingSpec() == (2147483647, 1, -1, minimum)


def test_stream_start_uses_timed_reading(iq2, peer):
    seen = []

    def check(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling):
        seen.append((sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling))
        return (int(round(sampleTimeMs / 0.1)), 0.1, True)
    iq2._checkStreamSetup = check
    assert iq2.streamProcessDataStartCmd(0) == (-1, pytest.approx(100.0))
    assert seen[0][1:4] == (1, 2147483647, -1)
    iq2._checkStreamSetup = lambda *a: (1000, 0.1, False)
    with pytest.raises(Ostrel.NotSupportedError, match="IQ2: only SW streaming available"):
        iq2.streamProcessDataStartCmd(0)
    assert peer.requests == []


def test_hardware_stream_hooks_refused(iq2):
    with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
        iq2.parseStreamProcessDataCmd(b"", True)
    with pytest.raises(Ostrel.NotSupportedError, match="Not supported by this master"):
        iq2.streamProcessDataStopCmd()
