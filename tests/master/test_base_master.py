"""BaseMaster: the null master that refuses what needs a master."""
import pytest

from brevant.base import Ostrel
from brevant.base import _PelvaneBase as pb

MD = pb.IoddMasterDriver


@pytest.fixture
def null(registry):
    return pb.BaseMaster()


def test_static_answers_on_the_class():
    assert pb.BaseMaster.driverName() == "Base"
    assert pb.BaseMaster.multiDataCapabilities() == ()
    assert pb.BaseMaster.__bases__ == (MD,)


def test_state_of_a_new_null_master(null):
    assert (null.baseDrv, null.address, null.mac, null.numPorts, null.connected(),
            null._masterInfo, null.stat, null._commThreadLock) == (
        None, None, None, 0, False, None, None, None)
    assert null.commands is MD._emptyCommands is pb.BaseMaster().commands
    assert not null.commands.getNames() and not null.commands.has("connect")


@pytest.mark.parametrize("call", [
    lambda n: n.connect(),
    lambda n: n.connect({"x": 1}, True, False),
    lambda n: n.disconnect(force=True),
    lambda n: n.getEventCallback(),
    lambda n: n.setEventCallback(1, print),
    lambda n: n.getEventCollectionSize(3),
    lambda n: n.setEventCollectionSize(1, 5),
    lambda n: n.getEventCollection(),
    lambda n: n.clearEventCollection(0),
    lambda n: n.registerWaitEvent(1, 0x1800),
    lambda n: n.getWaitEvent([0]),
    lambda n: n.popWaitEvent(0),
    lambda n: n.getWaitEventRet(0),
    lambda n: n.execWaitEventCommand([0]),
    lambda n: n.eventCheckPeriod,
    lambda n: setattr(n, "eventCheckPeriod", 0),
    lambda n: n.stopAllThreads(),
])
def test_refuses_with_not_supported(null, call):
    with pytest.raises(Ostrel.NotSupportedError) as info:
        call(null)
    assert info.value.message == "Not supported by this master" and info.value.code == -1


@pytest.mark.parametrize("call", [
    lambda n: n.setEventCollectionSize(1), lambda n: n.registerWaitEvent(),
    lambda n: n.getWaitEvent(),
])
def test_argument_errors_come_first(null, call):
    with pytest.raises(TypeError):
        call(null)


def test_discovery_record_and_text_form(null):
    first, second = null.getIoddMasterBridge(), null.getIoddMasterBridge()
    assert first is not second
    for rec in (first, second):
        assert (rec.address, rec.mac, rec.vendorId, rec.serial, rec.special) == (None,) * 5
        assert rec._base is None and rec._master is None
    assert repr(null) == '{\n    "BaseMasterDriver": "base master without function"\n}'


def test_inherited_operations_keep_the_base_behaviour(null):
    with pytest.raises(Ostrel.NotImplementedAbstract, match="Abstract not implemented"):
        null.getMasterInfo()
    assert null.refreshOptions(None) is None
    assert pb.BaseMaster.connect.__doc__ == "Connect to master."
    assert pb.BaseMaster.disconnect.__doc__ == "Disconnect from master."
