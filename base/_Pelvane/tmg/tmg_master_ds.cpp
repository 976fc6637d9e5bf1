// TmgMasterDriver: data storage. The command (0x15), the read transfer (0x16,
// answered by a run of chunk telegrams), the write transfer (0x18, then one
// chunk telegram 0x17 per chunk), and the data-storage image with its CRC,
// which other master families use through the class as well.
#include "tmg/tmg_master.hpp"

#include "tmg/tmg_due.hpp"
#include "tmg/core/tmg_ds_image.hpp"

#include <vector>

namespace brevant::tmg {
namespace {

O hex_spaced(py::handle data) { return ostrel().attr("toHexDelim"_n)(data, " "); }

// Raise DriverException(text) with `cause` as its context, as an exception
// raised while handling another one carries it. PyErr_Restore sets the error
// without chaining it again to whatever exception the calling Python code
// happens to be handling (PyErr_SetObject would put that in place of `cause`).
[[noreturn]] void driver_error_from(O text, const py::error_already_set &cause) {
    O type = ostrel().attr("DriverException"_n);
    O exc = type(text);
    O ctx = cause.value();
    if (ctx) PyException_SetContext(exc.ptr(), ctx.release().ptr());
    PyErr_Restore(type.release().ptr(), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Image and CRC (static)

O crc16Xmodem(O data, O crc) {
    O raw = PyObject_CheckBuffer(data.ptr()) ? data : O(import("builtins"_n).attr("bytes"_n)(data));
    byte_view v(raw);
    O start = py::int_(crc) & py::int_(0xFFFF);
    return py::int_(crc16_xmodem(v.span(), start.cast<std::uint16_t>()));
}

O empty_content() {
    return py::make_tuple(0, 0, 0, py::list(), py::dict(), 0);
}

O genDataStorageData(O vid, O did, O chksum, O indexList, O dsdata, O, O isV3) {
    bool v3 = is_true(isV3);
    ds_identity id;
    id.vid = static_cast<std::uint16_t>(field_value(vid, 0xFFFF, "vid"));
    id.did = static_cast<std::uint32_t>(field_value(did, 0xFFFFFFFF, "did"));
    id.chksum = static_cast<std::uint32_t>(field_value(chksum, 0xFFFFFFFF, "chksum"));
    O content = master_driver_class().attr("_encodeDS"_n)(indexList, dsdata, v3 ? ">H" : "<H");
    byte_view cv(content);
    // The size field counts the content area as written, so values in
    // `dsdata` that the index list does not name cannot make it disagree.
    auto image = build_ds_image(id, cv.span(), v3);
    if (!image)
        raise(py::handle(PyExc_OverflowError),
              percent("data storage content too large: %s bytes", py::make_tuple(cv.span().size())));
    return to_bytes(*image);
}

O processDataStorageData(O numChunks, O chunks, O isV3) {
    bool v3 = is_true(isV3);
    long long n = py::int_(numChunks).cast<long long>();
    if (n == 0) return empty_content();
    py::bytes joined("");
    py::list parts;
    for (long long i = 0; i < n; ++i) {
        py::int_ key(i);
        if (!chunks.contains(key))
            driver_error("Missing data storage chunk: " + std::to_string(i));
        parts.append(chunks[key]);
    }
    py::bytes image = joined.attr("join"_n)(parts);
    byte_view v(image);
    auto p = parse_ds_image(v.span(), v3);
    switch (p.state) {
    case ds_parsed::status::size_mismatch:
        driver_error("Wrong data storage size: " + std::to_string(p.have) + "/" +
                     std::to_string(p.size_field));
    case ds_parsed::status::empty:
        return empty_content();
    case ds_parsed::status::crc_mismatch:
        driver_error(py::str("Data storage check failed. Please contact developer! V3 = ") +
                     py::str(v3 ? "True" : "False") + py::str(", data: ") +
                     py::str(hex_spaced(image)));
    case ds_parsed::status::bad_header:
        driver_error(py::str("Data storage unknown header. Please contact developer! data: ") +
                     py::str(hex_spaced(image)));
    case ds_parsed::status::ok:
        break;
    }
    py::tuple decoded(master_driver_class().attr("_decodeDS"_n)(to_bytes(p.content),
                                                              v3 ? "big" : "little"));
    return py::make_tuple(py::int_(p.id.vid), py::int_(p.id.did), py::int_(p.id.chksum),
                          decoded[0], decoded[1], py::none());
}

O genDataStorageChunk(O port, O cnt, O data) {
    byte_view v(data);
    auto tlg = ds_chunk_request(u8(port, "port"), u8(cnt, "cnt"), v.span());
    if (!tlg)
        raise(py::handle(PyExc_OverflowError),
              percent("data storage chunk too large: %s bytes", py::make_tuple(v.span().size())));
    return to_bytes(*tlg);
}

// ---------------------------------------------------------------------------
// Transfers

O dataStorageCommand(O self, O port, O cmd, O iodd) {
    auto request = ds_command_request(u8(port, "port"), u8(cmd, "cmd"));
    exchange_args a;
    a.stat = self.attr("_getStat"_n)(port);
    a.iodd = iodd;
    exchange(self, request, a);
    return py::none();
}

// The chunk record of telegram `tlg`.
O chunk_record(O self, O tlg) {
    py::tuple split(self.attr("_processTMGmsg"_n)(tlg, code::ds_read, true));
    if (split.size() != 3) driver_error("Invalid reply split");
    if (split[0].is_none() || !eq(split[1], py::int_(code::ds_read)))
        driver_error(py::str("Failed to read data storage chunk: ") +
                     py::str(hex_spaced(split[0].is_none() ? O(split[1]) : O(tlg))));
    py::bytes data(split[0]);
    byte_view v(data);
    auto c = decode_ds_chunk(v.span());
    switch (c.state) {
    case ds_chunk::status::empty:
        return py::make_tuple(py::bytes(""), -1, ds_final_bit, 0);
    case ds_chunk::status::too_short:
        driver_error("Wrong data storage length: " + std::to_string(c.carried) + "/" +
                     std::to_string(c.size) + " Bytes");
    case ds_chunk::status::ok:
        break;
    }
    return py::make_tuple(data, c.number, c.final ? ds_final_bit : 0, c.size);
}

O readDataStorageChunk(O self, O stat, O /*iodd*/) {
    return chunk_record(self, self.attr("_recvTMG"_n)(stat));
}

std::vector<const run_steps *> &all_run_steps() {
    static std::vector<const run_steps *> steps;
    return steps;
}

// A read transfer on a transport of this module: the transport's own
// clean-up before the send and its sorting of what comes, as every exchange
// of it runs them. What answers an earlier request is dropped on the way and
// the wait for the chunk goes on within the same receive budget; a run cut
// short leaves its chunks due, so that the next read waits them out.
struct sorted_run {
    const run_steps &steps;
    O self;
    telegram_head asked;
    exchange_end end;

    O next_chunk(const O &stat) {
        double until = -1;
        O tlg;
        do {
            tlg = steps.receive(self, stat, until);
        } while (steps.not_the_answer(self, asked, tlg, end));
        return chunk_record(self, tlg);
    }
};

// Collects the chunk records that `next` reads until the run is complete.
template <typename Next>
O collect_chunks(Next &&next) {
    O record = next();
    long long count = -1;
    py::dict chunks;
    while (true) {
        py::tuple rec(record);
        O data = rec[0], number = rec[1], end = rec[2], size = rec[3];
        if (py::int_(size) > py::int_(0))
            chunks[number] = data[py::slice(py::int_(3), py::int_(3) + size, py::none())];
        if (is_true(end)) count = py::int_(number).cast<long long>() + 1;
        if (count >= 0 && count <= static_cast<long long>(py::len(chunks)))
            return py::make_tuple(count, chunks);
        record = next();
    }
}

O readDataStorage(O self, O port, O iodd) {
    py::bytes request = to_bytes(port_request(code::ds_read, u8(port, "port")));
    const run_steps *steps = run_steps_of(self);
    if (!steps || !bound_from(self.attr("_readDataStorageChunk"_n), self, &readDataStorageChunk)) {
        // A transport of someone else's: its hooks as they are.
        self.attr("_sendTMGdata"_n)(request);
        O stat = self.attr("_getStat"_n)(port);
        return collect_chunks([&] { return self.attr("_readDataStorageChunk"_n)(stat, iodd); });
    }
    sorted_run run{*steps, self, head_of(request), {}};
    steps->settle(self, run.asked);
    try {
        send_counted(run.end, [&] { self.attr("_sendTMGdata"_n)(request); });
        O stat = self.attr("_getStat"_n)(port);
        return collect_chunks([&] { return run.next_chunk(stat); });
    } catch (py::error_already_set &e) {
        note_failed_exchange(run.end, e,
                             [&](exchange_end &ended) { steps->note_dues(self, run.asked, ended); });
        throw;
    }
}

O writeDataStorage(O self, O port, O data, O iodd) {
    O stat = self.attr("_getStat"_n)(port);
    exchange_args a;
    a.stat = stat;
    a.iodd = iodd;
    a.retPort = py::bool_(true);
    a.noLock = py::bool_(true);
    auto triple = exchange(self, port_request(code::ds_write_start, u8(port, "port")), a);
    self.attr("_checkPortRet"_n)(port, triple[2]);
    py::bytes payload = payload_of(triple, "data storage write start");
    byte_view pv(payload);
    auto chunkSize = decode_ds_write_start(pv.span());
    if (!chunkSize)
        driver_error(py::str("Invalid data storage write start reply: ") +
                     py::str(hex_spaced(payload)));

    byte_view image(data);
    auto split = plan_ds_split(image.span().size(), *chunkSize);
    switch (split.state) {
    case ds_split::status::empty_image:
        driver_error("Empty data storage image");
    case ds_split::status::zero_chunk_size:
        driver_error("Invalid data storage chunk size: 0");
    case ds_split::status::too_many_chunks:
        driver_error("Data storage image too large: " + std::to_string(image.span().size()) +
                     " Bytes in chunks of " + std::to_string(split.chunk_size) +
                     " (max. " + std::to_string(ds_max_chunks) + " chunks)");
    case ds_split::status::ok:
        break;
    }
    sleep(1);

    std::size_t nr = 0;
    try {
        for (; nr < split.final_number; ++nr) {
            auto piece = image.span().subspan(nr * split.chunk_size, split.chunk_size);
            self.attr("_setDataStorageChunk"_n)(port, nr, to_bytes(piece), stat, iodd);
            sleep(0.01);
        }
        auto last = image.span().subspan(nr * split.chunk_size);
        self.attr("_setDataStorageChunk"_n)(port, ds_final_bit + nr, to_bytes(last), stat, iodd);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        driver_error_from(py::str("Failed to send DS chunk nr ") + py::str(py::int_(nr)) +
                              py::str(" for ") + py::str(self.attr("address"_n)) + py::str(": ") +
                              py::str(e.value()),
                          e);
    }
    return py::none();
}

}  // namespace

void add_run_steps(const run_steps *steps) { all_run_steps().push_back(steps); }

const run_steps *run_steps_of(const py::object &self) {
    for (const run_steps *steps : all_run_steps())
        if (steps->serves(self)) return steps;
    return nullptr;
}

void bind_tmg_ds(py::handle cls) {
    using A = py::arg;
    O none = py::none();
    def(cls, "dataStorageCommand", &dataStorageCommand, A("port"), A("cmd"), A("iodd") = none);
    def(cls, "getDataStorage", +[](O, O, O) -> O { raise_ostrel("NotImplementedAbstract"); },
        A("port"), A("iodd") = none);
    def(cls, "setDataStorage",
        +[](O, O, O, O, O, O, O, O, O) -> O { raise_ostrel("NotImplementedAbstract"); },
        A("port"), A("vid"), A("did"), A("chksum"), A("indexList"), A("dsdata"), A("ds0"),
        A("iodd") = none);
    def(cls, "_readDataStorage", &readDataStorage, A("port"), A("iodd") = none);
    def(cls, "_readDataStorageChunk", &readDataStorageChunk, A("stat"), A("iodd") = none);
    def(cls, "_writeDataStorage", &writeDataStorage, A("port"), A("data"), A("iodd") = none);
    def(cls, "_setDataStorageChunk",
        +[](O, O, O, O, O, O) -> O { raise_ostrel("NotImplementedAbstract"); }, A("port"),
        A("cnt"), A("data"), A("stat"), A("iodd") = none);
    def_static(cls, "_processDataStorageData", &processDataStorageData, A("numChunks"),
               A("chunks"), A("isV3") = false);
    def_static(cls, "_crc16Xmodem", &crc16Xmodem, A("data"), A("crc") = 65535);
    def_static(cls, "_genDataStorageData", &genDataStorageData, A("vid"), A("did"), A("chksum"),
               A("indexList"), A("dsdata"), A("ds0"), A("isV3") = false);
    def_static(cls, "_genDataStorageChunk", &genDataStorageChunk, A("port"), A("cnt"), A("data"));
}

}  // namespace brevant::tmg
