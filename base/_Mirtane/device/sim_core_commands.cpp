// SimCore: system commands (index 2), block parameterisation with the host's
// check of a downloaded set, the device's data-storage command (index 3
// subindex 1), its upload request and the data-storage parameter checksum.
#include "mirtane.hpp"

namespace brevant::mirtane::sim_core {

namespace {

// IO-Link ISDU error "Inconsistent parameter set".
constexpr long inconsistent_parameter_set = 0x8041;

bool state_is(O self, const char *attr, const char *member) {
    return O(self.attr(attr)).equal(param_state(member));
}

void set_block_state(O self, const char *member) {
    self.attr("_blockparamState"_n) = param_state(member);
}

void empty_buffer(O self) { self.attr("_blockWriteData"_n).attr("clear"_n)(); }

}  // namespace

void setBlockParamWriteCheckDataCallback(O self, O callback) {
    self.attr("_blockParamWriteCheckDataCallback"_n) = callback;
}

void execSysCmd(O self, O cmd) {
    O iodd = self.attr("iodd"_n);
    // Every command, the device reset included, must be one the IODD lists.
    if (!iodd.attr("_getValues"_n)(2).contains(cmd)) raise_iolink("Function not available", iodd);
    switch (int_of(cmd)) {
    case 0x80:  // Device reset
        self.attr("_reset"_n)();
        break;
    case 0x81:
        self.attr("_uploadRequest"_n)();
        break;
    case 0x06:  // ParamBreak
        self.attr("_blockParamWriteCheckInactive"_n)();
        set_block_state(self, "INACTIVE");
        empty_buffer(self);
        break;
    case 0x01:  // ParamUploadStart
        set_block_state(self, "UPLOAD");
        empty_buffer(self);
        break;
    case 0x02:  // ParamUploadEnd
        self.attr("_blockParamWriteCheckInactive"_n)();
        set_block_state(self, "INACTIVE");
        empty_buffer(self);
        break;
    case 0x03:  // ParamDownloadStart
        set_block_state(self, "DOWNLOAD");
        empty_buffer(self);
        break;
    case 0x04:  // ParamDownloadEnd
        self.attr("_blockParamWriteCheckInactive"_n)();
        self.attr("_blockParamWriteCheckData"_n)();
        break;
    case 0x05:  // ParamDownloadStore
        self.attr("_blockParamWriteCheckData"_n)();
        self.attr("_uploadRequest"_n)();
        break;
    default:
        break;
    }
}

void blockParamWriteCheckInactive(O self) {
    if (state_is(self, "_blockparamState", "INACTIVE"))
        raise_iolink("Function temporarily unavailable", self.attr("iodd"_n));
}

// The end of a block download: the collected writes replace the image's
// values unless the host's check refuses them. A refused set is reported to
// the writer as a real device reports it, and the image keeps its values.
void blockParamWriteCheckData(O self) {
    set_block_state(self, "INACTIVE");
    O buffer = self.attr("_blockWriteData"_n);
    O callback = self.attr("_blockParamWriteCheckDataCallback"_n);
    bool accepted = true;
    if (!callback.is_none()) accepted = is_true(callback(global("SimData")(self, buffer)));
    if (accepted) {
        self.attr("data"_n).attr("update"_n)(buffer);
        for (auto entry : py::dict(buffer.attr("copy"_n)()))
            if (!entry.second.is_none())
                selectProcessDataBy(self, py::reinterpret_borrow<O>(entry.first), py::int_(0),
                                    py::reinterpret_borrow<O>(entry.second));
    }
    buffer.attr("clear"_n)();
    if (!accepted) raise_iolink(inconsistent_parameter_set, self.attr("iodd"_n));
}

void uploadRequest(O self) {
    O master = self.attr("master"_n);
    if (master.is_none()) return;
    O core = master.attr("core"_n);
    O port = self.attr("port"_n);
    O cfg = core.attr("_getDsConfig"_n)(port);
    if (is_true(cfg.attr("hasUpload"_n)()) || is_true(core.attr("_isDsInvalid"_n)(cfg, port)))
        master.attr("dataStorageCommand"_n)(
            port, global("IoddMasterDriver").attr("DataStorageCmd"_n).attr("UPLOAD"_n),
            self.attr("iodd"_n));
}

void execDsCmd(O self, O cmd) {
    O iodd = self.attr("iodd"_n);
    if (!iodd.attr("_getValues"_n)(3, 1).contains(cmd)) raise_iolink("Function not available", iodd);
    switch (int_of(cmd)) {
    case 1:  // upload start
        self.attr("_dsState"_n) = param_state("UPLOAD");
        break;
    case 2:  // upload end
    case 4:  // download end
        if (state_is(self, "_dsState", "INACTIVE"))
            raise_iolink("Function temporarily unavailable", iodd);
        self.attr("_dsState"_n) = param_state("INACTIVE");
        break;
    case 3:  // download start
        self.attr("_dsState"_n) = param_state("DOWNLOAD");
        break;
    case 5:  // break
        self.attr("_dsState"_n) = param_state("INACTIVE");
        break;
    default:
        break;
    }
}

// CRC-32 over the current values of the data-storage parameters, into the
// Parameter Checksum of index 3 (octets 6 to 9, most significant first).
void updateDSchecksum(O self) {
    O iodd = self.attr("iodd"_n);
    O bitArray = global("bitstring").attr("BitArray"_n);
    O content = py::bytes("");
    for (auto pair : iodd.attr("_dsIndexes"_n)) {
        O index = pair[py::int_(0)], sub = pair[py::int_(1)];
        // Index 3 holds the checksum itself.
        if (int_of(index) == 3) continue;
        // The device reads its own parameters: access rights do not apply.
        O value = self.attr("read"_n)(index, sub, false);
        if (value.is_none()) continue;
        if (py::isinstance(value, bitArray)) value = value.attr("bytes"_n);
        content = content + py::bytes(value);
    }
    O crc = global("zlib").attr("crc32"_n)(content);

    O data = self.attr("data"_n);
    O entry = data.attr("get"_n)(3);
    if (entry.is_none()) return;  // no data-storage index stored to hold it
    core::octets octets = octets_of(entry);
    if (octets.size() < 10) return;
    const auto c = static_cast<std::uint32_t>(int_of(crc));
    for (int k = 0; k < 4; ++k) octets[6 + k] = static_cast<std::uint8_t>(c >> (24 - 8 * k));
    data[py::int_(3)] = bytes_of(octets);
}

}  // namespace brevant::mirtane::sim_core
