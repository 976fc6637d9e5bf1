"""The host device object as the records see it.

The records and the status view of Ostrel call the host device object for the
device's connection state, for values read and written through its IODD model
(the access locks of index 12, named variables) and for the system commands of
index 2. This mixin gives ``Talvox`` those operations over a small in-memory
device. A test sets the state it needs on the object (``connected``,
``lostDevice``, ``writeResult``, ``readError``, ...) and reads back what was
asked of it in ``deviceCalls``.
"""
from brevant.base import Ostrel

# Index of the system command parameter and of the device access locks.
SYSTEM_COMMAND = 2
ACCESS_LOCKS = 12
LOCK_NAMES = {
    1: "Parameter (write) access lock",
    2: "Data storage lock",
    3: "Local parameterization lock",
    4: "Local user interface lock",
}


class DeviceHost:
    """Connection state, IODD values and system commands of one device."""

    # Variables of the device's IODD and their values after power-up.
    VARIABLES = {
        "Vendor Name": "brevant",
        "Product Name": "Level sensor",
        "Temperature (°C)": 21,
        "Switch point 1": 100,
    }
    # System commands of index 2 by name.
    SYSTEM_COMMANDS = {
        "Device reset": 128,
        "Application reset": 129,
        "Restore factory settings": 130,
        "Param Download Store": 5,
    }

    # Connection state the status view asks about.
    connected = False
    lostDevice = False
    masterConnectionError = False
    inspectionLevelWrong = False
    ioLinkState = 2        # -1 not connected, 0 no IO-Link, 1 preoperate, 2 operate
    _master = None         # the master driver (isWrongDevice)
    _dev = None            # the device driver (getStatusPdInvalid)

    # Injected faults: the result code of every write (0 = success), an
    # exception raised by every read.
    writeResult = 0
    readError = None

    # -- state of this object's device ------------------------------------

    @property
    def deviceCalls(self):
        """Every call the records made, as (operation, arguments) pairs."""
        return self.__dict__.setdefault("_deviceCalls", [])

    @property
    def deviceValues(self):
        """The device's current values: variable names and (index, subindex)."""
        values = self.__dict__.get("_deviceValues")
        if values is None:
            values = dict(self.VARIABLES)
            values.update({(ACCESS_LOCKS, sub): False for sub in LOCK_NAMES})
            self.__dict__["_deviceValues"] = values
        return values

    def _call(self, operation, *args):
        self.deviceCalls.append((operation, args))

    def _variable(self, name):
        # Reading and writing accept the IODD name and its Matlab form.
        for known in self.VARIABLES:
            if name in (known, Ostrel._convertMatlabFieldName(known)):
                return known
        raise Ostrel.TalvoxException("Unknown variable: " + str(name))

    # -- connection state ---------------------------------------------------

    def _checkLostDev(self):
        self._call("_checkLostDev")
        return self.lostDevice

    def _hasConnectionError(self):
        self._call("_hasConnectionError")
        return self.masterConnectionError

    def _checkInspectionLevelWrongDev(self):
        self._call("_checkInspectionLevelWrongDev")
        return self.inspectionLevelWrong

    def _hasIolink(self, diag=False):
        self._call("_hasIolink", diag)
        return self.ioLinkState

    # -- values through the IODD model -------------------------------------

    def read(self, index, subindex=None):
        self._call("read", index, subindex)
        if self.readError is not None:
            raise self.readError
        if isinstance(index, str):
            return self.deviceValues[self._variable(index)]
        if subindex is None and index == ACCESS_LOCKS:
            return {LOCK_NAMES[sub]: self.deviceValues[(ACCESS_LOCKS, sub)] for sub in LOCK_NAMES}
        try:
            return self.deviceValues[(index, subindex)]
        except KeyError:
            raise Ostrel.IOLinkException(0x8011, self) from None

    def write(self, index, subindex, *value):
        """write(name, value) or write(index, subindex, value)."""
        self._call("write", index, subindex, *value)
        if self.writeResult == 0:
            if isinstance(index, str):
                self.deviceValues[self._variable(index)] = subindex
            else:
                self.deviceValues[(index, subindex)] = value[0]
        return self.writeResult

    def getError(self, code):
        return self._getErrorText(code)

    def getVariableNames(self, sort=False, matlabNaming=False):
        names = [Ostrel._convertMatlabFieldName(n) if matlabNaming else n for n in self.VARIABLES]
        return sorted(names) if sort else names

    # -- system commands ------------------------------------------------------

    def getValueNames(self, index, sort=False):
        self._call("getValueNames", index, sort)
        names = list(self.SYSTEM_COMMANDS)
        return sorted(names) if sort else names

    def getValue(self, index, nameOrValue):
        """The value of a named command, or the name of a command value."""
        self._call("getValue", index, nameOrValue)
        for name, value in self.SYSTEM_COMMANDS.items():
            if nameOrValue in (name, Ostrel._convertMatlabFieldName(name)):
                return value
            if nameOrValue == value:
                return name
        raise Ostrel.TalvoxException("Unknown system command: " + str(nameOrValue))

    def sysCmd(self, name):
        self._call("sysCmd", name)
        return 0
