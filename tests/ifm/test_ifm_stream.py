"""Process data of ifm masters on Ethernet streamed by the master's timer
pushes into the stream table and file, and the fall back to timed reading."""
from test_ifm_push import pdrv, pmaster, wait_until  # noqa: F401  (fixtures)


def test_timer_stream_fills_table_and_file(pmaster, fake, tmp_path):
    fake.count_pd = True
    path = tmp_path / "pd.tsv"
    pmaster.streamProcessDataStart(0, str(path), sampleTimeMs=50)
    try:
        assert not pmaster._pdTimedReading
        assert fake.values["timer[1]/interval"] == 50
        first = fake.values["timer[1]/counter"] + 1
        fake.run_timer(1, 0.05, 30).join(10)
        wait_until(lambda: len(pmaster.getStreamTable() or []) >= 30, "samples lost")
    finally:
        pmaster.streamProcessDataStop()
    want = [(first + i).to_bytes(2, "big") for i in range(30)]
    assert [row[1] for row in pmaster.getStreamTable().rows] == want
    lines = path.read_text().splitlines()
    assert lines[0] == "time\tPD (bytes)"
    assert lines[1:] == ["\t" + " ".join("%02X" % b for b in w) for w in want]
    # The push is taken down at the master and in the registry.
    assert not [k for k in fake.subscriptions if k[0] == "timer[1]/counter"]
    assert pmaster.baseDrv._getTimerActiveIndexes(pmaster.address) == []

def test_refused_timer_subscription_falls_back_to_timed_reading(pmaster, fake, logger):
    fake.codes["timer[1]/counter/datachanged/subscribe"] = 500
    pmaster.baseDrv._timersEnabled = (1,)
    pmaster.streamProcessDataStart(0, sampleTimeMs=100)
    try:
        assert pmaster._pdTimedReading
        assert any("switch to timed sampling" in t for t in logger.texts("info"))
        wait_until(lambda: len(pmaster.getStreamTable() or []) >= 2, "no timed samples")
    finally:
        pmaster.streamProcessDataStop()
    assert not pmaster.baseDrv._getTimerListenerAddrAdrs(pmaster._getEventCallbackAddr())
