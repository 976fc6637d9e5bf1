// IfmMasterDriver: the data-storage buffer of a port, read piece by piece and
// written as a stream of Base64 pieces, in the image layout of the TMG
// masters; and the data-storage command.
//
// A transfer holds the master's communication lock and suspends its event
// checking, which is resumed whatever the transfer ends with.
#include "ifm.hpp"

namespace brevant::pelvane::ifm {
namespace {

using A = py::arg;

// The largest image a port's data storage can hold: IO-Link data storage
// keeps at most 2048 octets of parameter values; each stored parameter adds
// its index, subindex and length (four octets in the image) and the image
// its 15-octet header. 4096 octets leave room for all of that; a master that
// states more is not telling the size of a data-storage image.
constexpr long long kMaxImage = 4096;

O ds_adr(O port) { return global("IfmMasterDriver").attr("_getDsAdr"_n)(port); }
O b64() { return global("base64"); }
void pause(double s) { global("time").attr("sleep"_n)(s); }

O readDsChunkSize(O self, O /*port*/, O base, O stat) {
    O adr = base + py::str("chunksize/getdata");
    O size;
    try {
        size = self.attr("_getTlgValue"_n)(adr, stat);
    } catch (py::error_already_set &e) {
        if (!e.matches(ostrel().attr("RequestException"_n)) ||
            !attr_or(e.value(), "code", py::none()).equal(py::int_(404)))
            throw;
        O info = self.attr("_masterInfo"_n);
        O get = py::isinstance<py::dict>(info) ? O(info.attr("get"_n)) : O(py::none());
        O product = get.is_none() ? O(py::none()) : O(get("Product Name"));
        O firmware = get.is_none() ? O(py::none()) : O(get("Firmware Version"));
        raise_ostrel("NotSupportedError",
                     py::str("Data Storage read/write not supported by this master/firmware at ") +
                         text(self.attr("address"_n)) + py::str(": ifm ") + text(product) +
                         py::str(", fw ") + text(firmware));
    }
    // Pieces are counted by the chunk size: anything but a positive whole
    // number of bytes cannot be used.
    reply_int(size, self.attr("_commAddr"_n), adr, "chunk size", 1);
    return size;
}

// The chunk size as the transfer counts with it.
long long chunk_size(O self, O port, O base, O stat) {
    O adr = base + py::str("chunksize/getdata");
    return reply_int(self.attr("_readDsChunkSize"_n)(port, base, stat), self.attr("_commAddr"_n),
                     adr, "chunk size", 1);
}

// The number of pieces of S bytes in chunks of K, and the length of piece i,
// without overflow for any positive K.
long long pieces(long long S, long long K) { return S / K + (S % K != 0); }
long long piece_len(long long i, long long K, long long S) {
    long long from = i * K;
    return K >= S - from ? S - from : K;
}

O readDataStorage(O self, O port, O /*iodd*/) {
    O stat = self.attr("_getStat"_n)(port);
    O base = ds_adr(port);
    long long K = chunk_size(self, port, base, stat);
    O sizeAdr = base + py::str("size/getdata");
    O size = self.attr("_getTlgValueNotAvail"_n)(sizeAdr, stat);
    if (size.is_none() || size.equal(py::int_(0))) return py::make_tuple(0, py::none());
    long long S = reply_int(size, self.attr("_commAddr"_n), sizeAdr, "data storage size", 0,
                            kMaxImage);
    long long n = pieces(S, K);
    py::dict chunks;
    O adr = base + py::str("getblobdata");
    for (long long i = 0; i < n; ++i) {
        py::dict data;
        data["pos"] = i * K;
        data["length"] = piece_len(i, K, S);
        O answer = self.attr("_getTlgData"_n)(adr, stat, data);
        O piece = py::isinstance<py::dict>(answer) ? O(answer.attr("get"_n)("data")) : O(py::none());
        if (!py::isinstance<py::str>(piece)) bad_reply(self.attr("_commAddr"_n), adr, "no piece");
        try {
            chunks[py::int_(i)] = b64().attr("b64decode"_n)(piece, "validate"_a = true);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            bad_reply(self.attr("_commAddr"_n), adr, "piece is no Base64 text");
        }
    }
    return py::make_tuple(n, chunks);
}

O writeDataStorage(O self, O port, O data, O iodd) {
    O base = ds_adr(port);
    O stat = self.attr("_getStat"_n)(port);
    long long K = chunk_size(self, port, base, stat);
    long long S = static_cast<long long>(py::len(data));
    py::dict start;
    start["size"] = S;
    self.attr("_getTlg"_n)(base + py::str("start_stream_set"), stat, start, "iodd"_a = iodd);
    pause(1.0);
    long long n = pieces(S, K);
    for (long long i = 0; i < n; ++i) {
        long long from = i * K;
        O piece = data[py::slice(from, from + piece_len(i, K, S), 1)];
        py::dict d;
        d["value"] = b64().attr("b64encode"_n)(piece).attr("decode"_n)("ascii");
        self.attr("_getTlg"_n)(base + py::str("stream_set"), stat, d);
        pause(0.01);
    }
    return py::none();
}

// Runs `transfer` holding the communication lock with event checking
// suspended; checking is resumed however the transfer ends.
template <typename F>
O suspended(O self, F &&transfer) {
    LockHold hold(self.attr("_commThreadLock"_n));
    self.attr("disableEventChecking"_n)();
    O result;
    try {
        result = transfer();
    } catch (...) {
        self.attr("enableEventChecking"_n)();
        throw;
    }
    self.attr("enableEventChecking"_n)();
    return result;
}

O getDataStorage(O self, O port, O iodd) {
    O pair = suspended(self, [&] { return self.attr("_readDataStorage"_n)(port, iodd); });
    return global("TmgMasterDriver")
        .attr("_processDataStorageData"_n)(pair[py::int_(0)], pair[py::int_(1)], false);
}

O setDataStorage(O self, O port, O vid, O did, O chksum, O indexList, O dsdata, O ds0, O iodd) {
    O image = global("TmgMasterDriver")
                  .attr("_genDataStorageData"_n)(vid, did, chksum, indexList, dsdata, ds0);
    suspended(self, [&] { return self.attr("_writeDataStorage"_n)(port, image, iodd); });
    return py::none();
}

// The upload asks the device to store its parameters in the master; a device
// or master that refuses it is reported, not taken for done.
O dataStorageCommand(O self, O port, O cmd, O /*iodd*/) {
    O cmds = global("IoddMasterDriver").attr("DataStorageCmd"_n);
    if (!cmd.equal(cmds.attr("UPLOAD"_n)))
        raise_ostrel("NotSupportedError", py::str("Data Storage command not supported by ifm masters"));
    O code = self.attr("write"_n)(port, 2, 0, py::bytes("\x05", 1), py::none());
    if (!code.equal(py::int_(0)))
        raise_ostrel("RequestException",
                     py::str("Data Storage upload failed for ") + text(self.attr("address"_n)) +
                         py::str(", port ") + text(port) + py::str(": ") + code_text(code),
                     code);
    return py::none();
}

}  // namespace

void define_ifm_ds(py::module_ &m) {
    O cls = m.attr("IfmMasterDriver"_n);
    O none = py::none();
    def(cls, "getDataStorage", &getDataStorage, A("port"), A("iodd") = none);
    def(cls, "setDataStorage", &setDataStorage, A("port"), A("vid"), A("did"), A("chksum"),
        A("indexList"), A("dsdata"), A("ds0"), A("iodd") = none);
    def(cls, "dataStorageCommand", &dataStorageCommand, A("port"), A("cmd"), A("iodd") = none);
    def(cls, "_readDsChunkSize", &readDsChunkSize, A("port"), A("base"), A("stat"));
    def(cls, "_readDataStorage", &readDataStorage, A("port"), A("iodd") = none);
    def(cls, "_writeDataStorage", &writeDataStorage, A("port"), A("data"), A("iodd") = none);
}

}  // namespace brevant::pelvane::ifm
