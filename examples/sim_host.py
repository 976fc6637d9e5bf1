"""A stand-in for the host application's device object (``Talvox``) and its
parsed IODD, just enough for the simulator to build a simulated device from.

In an application the host layer of the toolkit provides this object, read
from the device's IODD file. Here a small level sensor is described in Python:
its variables with access rights, types, bit layout and default values, its
identity, its communication profile and its process-data layout.

Layout of a value: a variable of L bits is held left-aligned in ceil(L / 8)
octets. A record item with bit offset o and length l (offsets count from the
least significant end, as an IODD gives them) occupies the positions L - o - l
to L - o; array element k (from 1) has the offset (count - k) x element bits.
An item on its own (a subindex access) is right-aligned in whole octets.
"""

import zlib

import bitstring
from brevant.base import Ostrel

# ---------------------------------------------------------------------------
# Variable descriptions


def simple(name, typ="UIntegerT", bitLen=8, rw="rw", default=None, values=None, vrange=None):
    """A variable of one value. ``values`` are the allowed single values,
    ``vrange`` an allowed (low, high) range."""
    return {"name": name, "rw": rw, "subIdxSupport": False, "type": typ, "bitLen": bitLen,
            "default": default, "values": values, "range": vrange}


def string(name, octets, rw="ro", default=None):
    return simple(name, "StringT", 8 * octets, rw, default)


def item(name, subIdx, bitOffs, bitLen, typ="UIntegerT", rw=None, default=None, values=None):
    d = {"name": name, "subIdx": subIdx, "bitOffs": bitOffs, "bitLen": bitLen, "type": typ,
         "default": default, "values": values}
    if rw is not None:
        d["rw"] = rw
    return d


def record(name, bitLen, items, rw="rw", subIdxSupport=True, default=None):
    return {"name": name, "rw": rw, "subIdxSupport": subIdxSupport, "type": "RecordT",
            "bitLen": bitLen, "record": {i["name"]: i for i in items}, "default": default}


def array(name, count, elemBits=8, elemType="UIntegerT", rw="rw", default=None):
    return {"name": name, "rw": rw, "subIdxSupport": True, "type": "ArrayT",
            "bitLen": count * elemBits, "default": default,
            "array": {"type": elemType, "bitLen": elemBits, "count": count}}


PAGE1_NAMES = ["MasterCommand", "MasterCycleTime", "MinCycleTime", "M-sequenceCapability",
               "RevisionID", "ProcessDataIn", "ProcessDataOut", "VendorID1", "VendorID2",
               "DeviceID1", "DeviceID2", "DeviceID3", "FunctionID1", "FunctionID2", "Reserved",
               "SystemCommand"]

IDENT_NAMES = ["Vendor Name", "Vendor Text", "Product Name", "Product ID", "Product Text",
               "Serial Number", "Hardware Revision", "Firmware Revision",
               "Application Specific Tag"]

DS_ITEMS = ["DS Command", "State Property", "Data Storage Size", "Parameter Checksum",
            "Index List"]


def standard_variables(systemCommands, dsListLengths, identOctets=64):
    """Index 0 (direct parameter page 1), index 2 (system command), the
    identification texts 16 to 24 and, for ``dsListLengths`` (the octets of
    each data-storage index list, index 3's first), index 3 and the indexes of
    its continued lists."""
    page = [item(n, k + 1, 8 * (15 - k), 8, default=0) for k, n in enumerate(PAGE1_NAMES)]
    variables = {
        0: record("Direct Parameter Page 1", 128, page, rw="ro"),
        2: simple("System Command", rw="wo", values=set(systemCommands)),
    }
    for k, name in enumerate(IDENT_NAMES):
        variables[16 + k] = string(name, identOctets, rw="rw" if k == 8 else "ro")
    if dsListLengths:
        (_, first), rest = dsListLengths[0], dsListLengths[1:]
        bits = 80 + 8 * first
        variables[3] = record("Data Storage Index", bits, [
            item("DS Command", 1, bits - 8, 8, rw="wo", values={1, 2, 3, 4, 5}),
            item("State Property", 2, bits - 16, 8, rw="ro"),
            item("Data Storage Size", 3, bits - 48, 32, rw="ro"),
            item("Parameter Checksum", 4, bits - 80, 32, rw="ro"),
            item("Index List", 5, 0, 8 * first, "OctetStringT", rw="ro"),
        ])
        for index, octets in rest:
            variables[index] = simple("Index List " + str(index), "OctetStringT", 8 * octets,
                                      rw="ro")
    return variables


def ds_list_lengths(dsIndexes, listIndexes):
    """(index, octets) of each data-storage index list: 70 entries a list."""
    n, lists, k = len(dsIndexes), [], 0
    indexes = [3] + list(listIndexes)
    while True:
        entries = min(n, 70)
        lists.append((indexes[k] if k < len(indexes) else indexes[-1] + k - len(indexes) + 1,
                      3 * entries + 2))
        n -= entries
        k += 1
        if n <= 0:
            return lists


class Profiles:
    """The IODD's profile characteristic; the BLOB profile's CRC is CRC-32."""

    def __init__(self, ids=()):
        self._ids = list(ids)

    def has(self, number):
        return number in self._ids

    def getIDs(self):
        return list(self._ids)

    def _crc(self, data):
        return zlib.crc32(bytes(data))


# ---------------------------------------------------------------------------
# Value codec


def _zero(desc):
    typ = desc["type"]
    if typ == "StringT":
        return ""
    if typ == "OctetStringT":
        return bytes(desc["bitLen"] // 8)
    if typ == "BooleanT":
        return False
    return 0


def _encode_simple(desc, value):
    """A value of a simple type as exactly desc["bitLen"] bits."""
    typ, bits = desc["type"], desc["bitLen"]
    if value is None:
        return bitstring.BitArray.from_zeros(bits)
    if typ in ("StringT", "OctetStringT"):
        raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        if 8 * len(raw) > bits:
            raise Ostrel.IOLinkException(0x8033, None)
        return bitstring.BitArray(raw + bytes(bits // 8 - len(raw)))
    if typ == "IntegerT":
        return bitstring.BitArray(int=int(value), length=bits)
    if typ == "BooleanT":
        return bitstring.BitArray(uint=1 if value else 0, length=bits)
    return bitstring.BitArray(uint=int(value), length=bits)


def _decode_simple(desc, bits):
    typ = desc["type"]
    if typ == "StringT":
        return bits.bytes.rstrip(b"\0").decode("utf-8", "replace")
    if typ == "OctetStringT":
        return bits.bytes
    if typ == "IntegerT":
        return bits.int
    if typ == "BooleanT":
        return bool(bits.uint)
    return bits.uint


def _pad(bits):
    """Left-aligned octets: zero bits appended up to a whole octet."""
    bits = bitstring.BitArray(bits)
    if len(bits) % 8:
        bits.append(bitstring.Bits.from_zeros(8 - len(bits) % 8))
    return bits


class IoddModel:
    """Mixin for the host object: the IODD model of its device.

    ``_variables`` maps each index to its description; the IODD facts are
    plain attributes set by ``_setIodd``."""

    def _setIodd(self, variables, identity=None, revision="1.1", msequencecap=0,
                 commnetprofile=None, pdInLen=16, pdOutLen=8, dsIndexes=(),
                 simDsListIndexes=(), variants=None, profiles=(), blobIds=(),
                 systemCommands=(0x80,), ioddFile="device.xml", pdSel=None, isSimDevice=False):
        dsIndexes = list(dsIndexes)
        lists = ds_list_lengths(dsIndexes, simDsListIndexes) if dsIndexes else []
        self._variables = {**standard_variables(systemCommands, lists), **variables}
        if profiles:
            self._variables.setdefault(49, simple("BLOB ID", "IntegerT", 16, values=set(blobIds)))
            self._variables.setdefault(50, simple("BLOB Channel", "OctetStringT", 8 * 201))
        self.ioddFile = ioddFile
        self._identity = identity
        self._revision = revision
        self._msequencecap = msequencecap
        self._commnetprofile = commnetprofile or {}
        self._pdInLen, self._pdOutLen = pdInLen, pdOutLen
        self._dsIndexes = dsIndexes
        self._simDsListIndexes = list(simDsListIndexes)
        self.ioddVariants = variants or {}
        self.profiles = Profiles(profiles)
        self._isSimDevice = isSimDevice
        # Process-data selection: (index, subindex, allowed values) or None.
        self._pdSelIndex, self._pdSelSubIndex, self._pdCondValues = pdSel or (None, 0, ())
        self.selections = []
        self._dev = None

    # -- variable look-up ---------------------------------------------------

    def _index_of(self, var):
        if isinstance(var, int):
            return var
        for index, desc in self._variables.items():
            if desc["name"] == var:
                return index
        raise Ostrel.TalvoxException("Unknown variable: " + str(var))

    def _getIndexVar(self, index):
        return self._variables.get(index)

    def _getVar(self, index):
        desc = self._getIndexVar(self._index_of(index))
        if desc is None:
            raise Ostrel.TalvoxException("Unknown variable: " + str(index))
        return desc

    def _item(self, desc, subIdx):
        if desc["type"] == "RecordT":
            for it in desc["record"].values():
                if it["subIdx"] == subIdx:
                    return it
            return None
        if desc["type"] == "ArrayT":
            el = desc["array"]
            return {"name": str(subIdx), "subIdx": subIdx, "type": el["type"],
                    "bitLen": el["bitLen"], "bitOffs": (el["count"] - subIdx) * el["bitLen"]}
        return None

    def _getVariableEx(self, index, subIdx, _flag=True):
        """(variable, item, the variable has this subindex, None)."""
        desc = self._getVar(index)
        if subIdx == 0:
            return desc, None, True, None
        it = self._item(desc, subIdx)
        if desc["type"] == "RecordT" and it is None:
            raise Ostrel.IOLinkException("Subindex not available", self)
        # Arrays: the element count is the device's to check.
        return desc, (it if desc["type"] == "RecordT" else None), it is not None, None

    def _getRecSubName(self, desc, subIdx):
        return self._item(desc, subIdx)["name"]

    def getRecordFieldNames(self, index, sort=True):
        names = list(self._getVar(index)["record"])
        return sorted(names) if sort else names

    def _getSizeBytes(self, index, subIdx=0):
        desc = self._getVar(index)
        part = desc if subIdx == 0 else self._item(desc, subIdx)
        return (part["bitLen"] + 7) // 8

    def _getValues(self, index, subIdx=0):
        desc = self._getVar(index)
        part = desc if subIdx == 0 else self._item(desc, subIdx)
        return part.get("values") or set()

    def getValues(self, index):
        return self._getValues(index)

    # -- defaults and encoding ----------------------------------------------

    def _getDefaultValue(self, index, subIdx=0, zeroIfEmpty=False, *flags):
        desc = self._getVar(index)
        part = desc if subIdx == 0 else self._item(desc, subIdx)
        if part.get("type") == "RecordT":
            return {n: self._default_of(it, zeroIfEmpty) for n, it in part["record"].items()}
        if part.get("type") == "ArrayT" and part.get("default") is None:
            zero = _zero(dict(part["array"])) if zeroIfEmpty else None
            return None if zero is None else [zero] * part["array"]["count"]
        return self._default_of(part, zeroIfEmpty)

    @staticmethod
    def _default_of(part, zeroIfEmpty):
        if part.get("default") is not None:
            return part["default"]
        return _zero(part) if zeroIfEmpty else None

    def _check_value(self, part, value):
        values, vrange = part.get("values"), part.get("range")
        if values and value not in values:
            raise Ostrel.IOLinkException("Parameter value out of range", self)
        if vrange and not vrange[0] <= value <= vrange[1]:
            raise Ostrel.IOLinkException("Parameter value out of range", self)

    def _encode(self, desc, value, check):
        """Bits of a whole variable or of one item."""
        typ = desc["type"]
        if typ == "RecordT":
            total = desc["bitLen"]
            bits = bitstring.BitArray.from_zeros(total)
            value = value or {}
            for name, it in desc["record"].items():
                part = self._encode(it, value.get(name), check)
                start = total - it["bitOffs"] - it["bitLen"]
                bits[start:start + it["bitLen"]] = part[len(part) - it["bitLen"]:]
            return bits
        if typ == "ArrayT":
            el = dict(desc["array"])
            values = value if value is not None else [None] * el["count"]
            bits = bitstring.BitArray()
            for v in values:
                bits.append(self._encode(el, v, check))
            return bits
        if check and value is not None:
            self._check_value(desc, value)
        return _encode_simple(desc, value)

    def _getWriteData(self, index, subIdx, value, *flags, doLog=True, allowUndefinedValues=True):
        desc = self._getVar(index)
        if subIdx == 0:
            return _pad(self._encode(desc, value, not allowUndefinedValues)), desc
        part = self._item(desc, subIdx)
        bits = self._encode(part, value, not allowUndefinedValues)
        # An item on its own is right-aligned in whole octets.
        return bitstring.BitArray.from_zeros((-len(bits)) % 8) + bits, part

    # -- decoding --------------------------------------------------------------

    def _decode(self, desc, bits):
        typ = desc["type"]
        if typ == "RecordT":
            total = desc["bitLen"]
            return {name: self._decode(it, bits[total - it["bitOffs"] - it["bitLen"]:
                                               total - it["bitOffs"]])
                    for name, it in desc["record"].items()}
        if typ == "ArrayT":
            el = desc["array"]
            return [self._decode(el, bits[k * el["bitLen"]:(k + 1) * el["bitLen"]])
                    for k in range(el["count"])]
        return _decode_simple(desc, bits[len(bits) - desc["bitLen"]:]
                              if desc["type"] not in ("StringT", "OctetStringT") else bits)

    def _parseIoddData(self, bits, desc, accMode=None, subIdx=0, subName=None, *flags):
        """Decode ``bits``: the whole variable, or with a subindex the item on
        its own; in indirect record access the item cut out of the variable."""
        bits = bitstring.BitArray(bits)
        if accMode is not None and accMode.name == "INDIRECT_RECORD":
            it, total = self._item(desc, subIdx), desc["bitLen"]
            return self._decode(it, bits[total - it["bitOffs"] - it["bitLen"]:
                                         total - it["bitOffs"]])
        if subIdx:
            it = self._item(desc, subIdx)
            return self._decode(it, bits[max(0, len(bits) - it["bitLen"]):])
        return self._decode(desc, bits[:desc["bitLen"]])

    # -- reads from a data set ----------------------------------------------

    def _readRawEx(self, index, subIdx=0, data=None):
        """The octets of an index (a subindex cut out) from ``data``, or read
        from the simulated device when no data set is given."""
        index = self._index_of(index)
        if data is None:
            return self._dev.read(index, subIdx)
        entry = data.get(index)
        if entry is None or subIdx == 0:
            return entry
        desc, it = self._getVar(index), self._item(self._getVar(index), subIdx)
        bits, total = bitstring.BitArray(entry), desc["bitLen"]
        part = bits[total - it["bitOffs"] - it["bitLen"]:total - it["bitOffs"]]
        return (bitstring.BitArray.from_zeros((-len(part)) % 8) + part).bytes

    def _readEx(self, var, subIdx=0, data=None):
        index = self._index_of(var)
        raw = self._readRawEx(index, subIdx, data)
        if raw is None:
            return None
        desc = self._getVar(index)
        return self._parseIoddData(bitstring.BitArray(raw), desc, None, subIdx)

    def help(self, name, subIdx=0, doPrint=True):
        desc = self._getVar(name)
        text = "%s (%s, %s bit, %s)" % (desc["name"], desc["type"], desc["bitLen"], desc["rw"])
        if doPrint:
            print(text)
        return text

    # -- process-data selection --------------------------------------------

    def selectProcessData(self):
        self.selections.append(self._readEx(self._pdSelIndex, self._pdSelSubIndex))


# ---------------------------------------------------------------------------
# The host object of one simulated device


class Host(IoddModel):
    """The host object the drivers talk to: its logger and error handler, the
    IO-Link error texts, the driver options and the IODD model."""

    ERROR_TEXTS = {
        0x8011: "Index not available",
        0x8012: "Subindex not available",
        0x8020: "Service temporarily not available",
        0x8023: "Access denied",
        0x8030: "Parameter value out of range",
        0x8033: "Parameter length overrun",
        0x8034: "Parameter length underrun",
        0x8035: "Function not available",
        0x8036: "Function temporarily unavailable",
        0x8040: "Invalid parameter set",
    }

    def __init__(self, logLevel=2, driverOptions=None, **iodd):
        self._logger = Ostrel.Logger(logLevel)
        self._errorHandler = Ostrel.ErrorHandler("raise", self._logger)
        self.driverOptions = driverOptions or {}
        self._simdrv = self._mastercore = None
        self._setIodd(**iodd)

    def _getErrorText(self, code):
        return self.ERROR_TEXTS.get(code, Ostrel.ErrorHandler.getErrorMsg(code))

    def _getError(self, text):
        for code, known in self.ERROR_TEXTS.items():
            if known == text:
                return code
        raise Ostrel.TalvoxException("Unknown error text: " + text)

    def disconnect(self):
        if self._simdrv is not None and self._simdrv.connected():
            self._simdrv.disconnect()


# Index of the level sensor's switch point.
SWITCH_POINT = 64


def level_sensor(**host):
    """A level sensor: 16 bits of process data in (the level in mm), 8 bits
    out, a switch point at index 64 and a read-only unit at index 65."""
    return Host(
        variables={
            16: string("Vendor Name", 16, default="brevant"),
            18: string("Product Name", 16, default="Level sensor"),
            SWITCH_POINT: simple("Switch point", bitLen=16, default=300, vrange=(0, 2000)),
            65: string("Unit", 4, default="mm"),
        },
        identity={"vendorId": 0x0123, "deviceId": 0x000456},
        revision="1.1", msequencecap=0x01,
        commnetprofile={"TransportLayers": {"PhysicalLayer": {"minCycleTime": 2300,
                                                              "sioSupported": True}}},
        pdInLen=16, pdOutLen=8, isSimDevice=True, **host)
