"""SimBaseDriver: construction and options, validity and close, the family
operations, the simulated master registry, discovery, hand-out and removal,
and the unplugged simulated devices."""
import pytest

from brevant.base import Ostrel
from brevant.base import _Mirtane as M
from brevant.base import _PelvaneBase as P

from host.sim_drivers import make_host

INVALID = ("Simulation base and its components are invalid. "
           "Please create new simulation components!")


def manager():
    return P.IoddBaseDriver.commonDrivers


# ---------------------------------------------------------------------------
# Construction, options, validity, close


def test_default_construction_makes_one_idle_master(sim_world):
    base = sim_world.new_base()
    assert manager().checkBaseDriverActive(M.SimBaseDriver)
    assert base.isValid() and base.checkValid() is None
    assert base.getDriverInfo() == {"name": "Sim", "version": "1.8.0", "build": "0010",
                                    "date": "2025/09/05"}
    assert base.getSimMasterAddresses() == ["sim"]
    master = base.getSimMasterDrivers("sim")
    assert isinstance(master, M.SimMasterDriver)
    assert master.numPorts == 16 and master.core._useTmgEvents()
    assert master.pluggedin() and not master.connected()
    assert manager().checkMasterDriver("sim")
    assert base._simUnassignedDeviceDrivers == [] and base._simUnassignedDevices == []


@pytest.mark.parametrize("initMaster", [None, ""])
def test_false_init_master_makes_no_master(sim_world, initMaster):
    base = sim_world.new_base(initMaster=initMaster)
    assert base.getSimMasterAddresses() == [] and base.getSimMasterDrivers() == []


def test_event_mode_any_case_and_refused_before_registering(sim_world):
    with pytest.raises(ValueError, match="Invalid simulation master event mode: xyz"):
        M.SimBaseDriver(options={"masterEventMode": "xyz"})
    assert not manager().checkBaseDriverActive(M.SimBaseDriver)
    base = sim_world.new_base(masterEventMode="std", initMaster="m1")
    assert not base.getSimMasterDrivers("m1").core._useTmgEvents()


def test_one_active_driver_per_process(sim_world):
    first = sim_world.new_base()
    with pytest.raises(Ostrel.DriverException, match="^Sim already active.$"):
        M.SimBaseDriver()
    first.close()
    second = sim_world.new_base()
    assert manager().getBaseDriver(M.SimBaseDriver) is second


def test_failing_initial_master_leaves_no_driver(sim_world):
    with pytest.raises(Ostrel.TalvoxException,
                       match="^Simulation master address has to be a string.$"):
        M.SimBaseDriver(options={"initMaster": 5})
    assert not manager().checkBaseDriverActive(M.SimBaseDriver)
    sim_world.new_base()


def test_ctrl_c_while_closing_after_a_failed_start_reaches_the_caller(sim_world, monkeypatch):
    close = M.SimBaseDriver.close

    def interrupted(self):
        close(self)
        raise KeyboardInterrupt

    with monkeypatch.context() as mp:
        mp.setattr(M.SimBaseDriver, "close", interrupted)
        with pytest.raises(KeyboardInterrupt):
            M.SimBaseDriver(options={"initMaster": 5})
    assert not manager().checkBaseDriverActive(M.SimBaseDriver)
    sim_world.new_base()


def test_options_must_be_a_dictionary(sim_world):
    with pytest.raises(Ostrel.DriverException, match="have to be a dictionary"):
        M.SimBaseDriver(options=["sim"])
    assert not manager().checkBaseDriverActive(M.SimBaseDriver)


def test_close_ends_devices_and_masters(sim_world):
    base = sim_world.new_base()
    master = base.getMaster("sim", connect=True)
    base.createSimMasterDriver("sim2", 2)
    loose = sim_world.new_sim(master, None)
    plugged = sim_world.new_sim(master, 2)
    plugged.connect({})
    on_sim2 = sim_world.new_sim(base.getSimMasterDrivers("sim2"), 0)
    base.close()

    assert not base.isValid()
    with pytest.raises(Ostrel.DriverException, match="^" + INVALID + "$"):
        base.checkValid()
    assert base._simUnassignedDeviceDrivers == [] and base._simUnassignedDevices == []
    # Masters and devices are removed for good.
    assert base.getSimMasterAddresses() == [] and manager().getMasterAddresses() == []
    assert not manager().checkBaseDriverActive(M.SimBaseDriver)
    assert not master.connected() and not master.pluggedin() and not master.core._valid
    assert not plugged.connected() and not plugged.pluggedin()
    for sim in (loose, plugged, on_sim2):
        assert not sim.core._valid
        with pytest.raises(Ostrel.DriverException, match="^Simulation device is invalid$"):
            sim.checkValid()


def test_closing_again_leaves_the_successor_registered(sim_world):
    old = sim_world.new_base()
    old.close()
    new = sim_world.new_base()
    old.close()
    assert manager().getBaseDriver(M.SimBaseDriver) is new and new.isValid()


def test_family_operations():
    assert M.SimBaseDriver.driverName() == "Sim"
    assert M.SimBaseDriver.getMasterDriverType() is M.SimMasterDriver
    assert M.SimBaseDriver.exist() == M.SimBaseDriver.exist(["/nowhere"]) == ("sim", None, None)


def test_discovery_blink_is_refused(sim_world):
    with pytest.raises(Ostrel.DriverException,
                       match="^Simulator does not support discovery blinking$"):
        sim_world.new_base().discoveryBlink("sim")


def test_master_serials_count_across_base_drivers(sim_world):
    first = sim_world.new_base()
    first.createSimMasterDriver("sim2", 4)
    first.close()
    second = sim_world.new_base()
    assert [r.serial for r in second.discover()] == ["00000003"]
    assert M.SimBaseDriver._masterSerial == 3


# ---------------------------------------------------------------------------
# Simulated masters: registry, discovery, hand-out


@pytest.fixture
def two_masters(sim_world):
    base = sim_world.new_base()
    base.createSimMasterDriver("sim2", 4, "STD")
    return base


def test_create_refuses_a_taken_address_without_a_trace(two_masters):
    with pytest.raises(Ostrel.TalvoxException,
                       match="^Simulation master is already existing: sim2$"):
        two_masters.createSimMasterDriver("sim2", 4)
    assert two_masters.getSimMasterAddresses() == ["sim", "sim2"]
    assert M.SimBaseDriver._masterSerial == 2


def test_create_without_event_mode_uses_tmg(two_masters):
    master = two_masters.createSimMasterDriver("sim3", 2)
    assert master.core._useTmgEvents() and master.numPorts == 2
    assert two_masters.isSimMasterDriver("sim3")


@pytest.mark.parametrize("address, expected", [
    (None, ["sim", "sim2"]),
    ("sim2", "sim2"),
    (["sim2", "sim"], ["sim2", "sim"]),
    (["sim"], "sim"),
    ([], []),
])
def test_master_lookup(two_masters, address, expected):
    found = two_masters.getSimMasterDrivers(address)
    if isinstance(expected, list):
        assert [m.address for m in found] == expected
    else:
        assert found.address == expected


def test_lookup_of_an_unknown_address(two_masters):
    with pytest.raises(Ostrel.TalvoxException, match='^Simulation master "x" not found.$'):
        two_masters.getSimMasterDrivers(["sim", "x"])


def test_discovery(two_masters):
    stat = P.IoddBaseDriver.globalStat.getMasterStatistics(two_masters, "Sim")
    assert [r.address for r in two_masters.discover()] == ["sim", "sim2"]
    assert [r.address for r in two_masters.discover("")] == ["sim", "sim2"]
    one = two_masters.discover("sim2")
    assert one.address == "sim2" and two_masters.getMaster(one).address == "sim2"
    assert two_masters.discover("nowhere") == []
    assert stat.discoveryAllDuration.count == 2 and stat.discoveryAddrDuration.count == 2


def test_discovery_without_statistics_root(two_masters, monkeypatch):
    monkeypatch.setattr(P.IoddBaseDriver, "globalStat", None)
    assert len(two_masters.discover()) == 2


def test_get_master(two_masters):
    record = two_masters.discover("sim2")
    master = two_masters.getMaster(record)
    assert master is two_masters.getSimMasterDrivers("sim2") and not master.connected()
    assert two_masters.getMaster("sim", {}, connect=True).connected()
    assert manager().checkActiveMasterDriver("sim")


@pytest.mark.parametrize("target, shown", [("x", "x"), (42, "42"), (None, "None")])
def test_get_master_of_nothing_registered(two_masters, target, shown):
    with pytest.raises(Ostrel.CouldNotOpenMasterException,
                       match='^Simulation master "%s" not found.$' % shown):
        two_masters.getMaster(target, connect=True)


# ---------------------------------------------------------------------------
# Simulated masters: removal


def test_remove_unknown_master(two_masters):
    with pytest.raises(Ostrel.TalvoxException, match="^Simulation master not found: x$"):
        two_masters.removeSimMasterDriver("x")


def test_remove_master_with_devices(sim_world):
    base = sim_world.new_base()
    master = base.getMaster("sim", connect=True)
    sim = sim_world.new_sim(master, 1)
    sim.connect({})
    with pytest.raises(Ostrel.TalvoxException,
                       match=r"^Simulation master has attached devices: sim. Use force"):
        base.removeSimMasterDriver("sim")
    assert base.isSimMasterDriver("sim") and sim.pluggedin() and sim.connected()

    base.removeSimMasterDriver("sim", force=True)
    assert not sim.connected() and not sim.pluggedin() and not sim.core._valid
    assert not base.isSimMasterDriver("sim") and not master.connected()
    assert not master.pluggedin() and not master.core._valid
    assert not manager().checkMasterDriver("sim")
    assert 'Removed simulation master "sim".' in sim_world.logger.texts("info")
    with pytest.raises(Ostrel.DriverException, match="^Simulation master instance is invalid$"):
        master.checkValid()
    assert base.createSimMasterDriver("sim", 2).address == "sim"


def test_remove_connected_master_without_devices(sim_world):
    base = sim_world.new_base()
    master = base.getMaster("sim", connect=True)
    base.removeSimMasterDriver("sim")
    assert not master.connected() and not master.core._connected
    assert not manager().checkActiveMasterDriver("sim")


# ---------------------------------------------------------------------------
# Unplugged simulated devices


@pytest.fixture
def loose_pair(sim_world):
    base = sim_world.new_base()
    master = base.getSimMasterDrivers("sim")
    return base, master, [sim_world.new_sim(master, None) for _ in range(2)]


def test_unplugged_devices_listed_in_order(loose_pair):
    base, _, sims = loose_pair
    hosts = [s.iodd for s in sims]
    assert base.getUnpluggedSimDevices() == hosts
    assert base.getUnpluggedSimDevices(False) == hosts
    assert base.getUnpluggedSimDevices(True) == []


def test_registering_twice(loose_pair):
    base, _, sims = loose_pair
    with pytest.raises(Ostrel.DriverException, match="^Simulation device already registered$"):
        base.addUnpluggedSimDevice(sims[0])
    assert base._simUnassignedDeviceDrivers == sims
    assert base._simUnassignedDevices == [s.iodd for s in sims]


def test_plugging_in_takes_a_device_off_the_list(loose_pair):
    base, _, (first, second) = loose_pair
    second.plugin()
    assert base._simUnassignedDeviceDrivers == [first]
    assert base._simUnassignedDevices == [first.iodd]
    with pytest.raises(Ostrel.DriverException, match="^Simulation device not found$"):
        base._deleteUnpluggedSimDevice(second)


def test_removing_a_connected_unplugged_device(sim_world):
    base = sim_world.new_base()
    master = base.getMaster("sim", connect=True)
    sim = sim_world.new_sim(master, 0)
    sim.connect({})
    sim.unplug(force=True)
    assert base.getUnpluggedSimDevices(True) == [sim.iodd]
    with pytest.raises(Ostrel.TalvoxException,
                       match=r"^Simulation device has active connection: sim port 0\."):
        base.removeUnpluggedSimDevice(sim)
    assert sim.connected() and base.getUnpluggedSimDevices() == [sim.iodd]

    base.removeUnpluggedSimDevice(sim, force=True)
    assert not sim.connected() and base.getUnpluggedSimDevices() == []
    assert not sim.isValid()
    assert manager().getPorts("sim") == {}


def test_removing_a_plugged_device_is_refused_before_touching_it(sim_world):
    base = sim_world.new_base()
    master = base.getMaster("sim", connect=True)
    sim = sim_world.new_sim(master, 0)
    sim.connect({})
    with pytest.raises(Ostrel.DriverException, match="^Simulation device not found$"):
        base.removeUnpluggedSimDevice(sim, force=True)
    assert sim.connected() and sim.pluggedin() and sim.isValid()
