"""Process data of ifm masters on Ethernet streamed by the master's timer
pushes into the stream table and file, and the fall back to timed reading."""
import copy

from peers.ifm_master import IfmMaster, data_node, default_tree, structure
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


def smob_tree():
    tree = copy.deepcopy(default_tree(4))
    subs = {s["identifier"]: s for s in tree["subs"]}
    subs["iotsetup"]["subs"] += [data_node("smobip", "string"), data_node("smobport"),
                                 data_node("smobinterval")]
    for port in subs["iolinkmaster"]["subs"]:
        port["subs"].append(data_node("senddatatosmob"))
    tree["subs"].append(structure("timer[0]", [data_node("counter", write=False),
                                               data_node("interval")]))
    return tree


def test_slow_stream_goes_through_smob_and_timer_0(pdrv, tmp_path):
    fake = IfmMaster(tree=smob_tree())
    fake.values.update({"iotsetup/smobip": "", "iotsetup/smobport": 0,
                        "iotsetup/smobinterval": 0, "timer[0]/counter": 0})
    fake.values.update({"iolinkmaster/port[%d]/senddatatosmob" % n: int(n == 3)
                        for n in range(1, 5)})
    fake.count_pd = True
    md = pdrv.getMaster(fake.address, options={"activatePorts": "off"}, connect=True)
    try:
        md.streamProcessDataStart(0, sampleTimeMs=500)
        try:
            assert not md._pdTimedReading
            v = fake.values
            assert (v["iotsetup/smobip"], v["iotsetup/smobport"], v["iotsetup/smobinterval"]) \
                == (md._netip, md._netport, 500)
            assert v["iolinkmaster/port[3]/senddatatosmob"] == 0
            (sub,) = fake.subscribers("timer[0]/counter")
            assert sub["datatosend"] == [md._getPdInAdrs([0])[0]]
            for _ in range(2):
                fake.tick_timer(0)
            wait_until(lambda: len(md.getStreamTable() or []) >= 2, "no SMOB samples")
        finally:
            md.streamProcessDataStop()
        assert not fake.subscribers("timer[0]/counter")
        md.disconnect()
    finally:
        fake.close()
