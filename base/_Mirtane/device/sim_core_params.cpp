// SimCore.read and SimCore.write: ISDU requests of the simulated device,
// answered by the rules of its IODD (index and subindex present, access
// rights, lengths, values) with the IO-Link error texts of a real device.
#include "mirtane.hpp"

#include <climits>

namespace brevant::mirtane::sim_core {

namespace {

// An entry of a description (a dictionary, or None for no description).
O field(O desc, const char *key) {
    if (desc.is_none()) return py::none();
    return desc.attr("get"_n)(key);
}

bool is_text(O value, const char *text) { return value.equal(py::str(text)); }

// The receive-duration statistic; its lock is the base driver's, shared by
// every device of that base driver.
void add_duration(O self, O t0) {
    O elapsed = now() - t0;
    LockHold hold(self.attr("baseDrv"_n).attr("_threadLock"_n));
    self.attr("stat"_n).attr("receiveDuration"_n).attr("add"_n)(elapsed);
}

O bit_string(O octets) { return global("bitstring").attr("BitArray"_n)(py::bytes(octets)); }

// A bit length or offset of a description. One beyond 64 bits comes out as
// the nearest 64-bit value: the layout checks refuse it all the same.
long long layout_int(O value) {
    PyObject *i = PyNumber_Index(value.ptr());
    if (!i) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

// Descriptions come from device description files, outside input: a layout
// IO-Link does not allow is refused before any arithmetic is done with it.
[[noreturn]] void refuse_layout(O index, O subIdx, const char *fault) {
    raise(ostrel_exc("DriverException"),
          py::str("Invalid layout of index {}, subindex {}: {}").format(index, subIdx, fault));
}

long long var_bits(O var, O index, O subIdx) {
    const long long varBits = layout_int(var["bitLen"]);
    if (const char *fault = core::var_fault(varBits)) refuse_layout(index, subIdx, fault);
    return varBits;
}

// Where subindex `sub` lies in a record or array variable, and the type of
// that item or element; `desc` is the record item's description.
struct located_item {
    core::item_place place;
    O type;
};

located_item locate_item(O var, O desc, O index, O subIdx, long long sub, O iodd) {
    O type = field(var, "type");
    const long long varBits = var_bits(var, index, subIdx);
    long long offs, len;
    O itemType;
    if (is_text(type, "ArrayT")) {
        O array = var["array"];
        itemType = field(array, "type");
        len = layout_int(array["bitLen"]);
        const long long count = layout_int(array["count"]);
        if (len < 0 || len > core::max_var_bits || count < 0 || count > core::max_var_bits)
            refuse_layout(index, subIdx, "the array's element length or count is out of range");
        if (sub > count) raise_iolink("Subindex not available", iodd);
        offs = (count - sub) * len;
    } else if (is_text(type, "RecordT")) {
        offs = layout_int(desc["bitOffs"]);
        len = layout_int(desc["bitLen"]);
        itemType = field(desc, "type");
    } else {
        // Only records and arrays have items.
        raise_iolink("Subindex not available", iodd);
    }
    if (const char *fault = core::layout_fault(varBits, offs, len))
        refuse_layout(index, subIdx, fault);
    return {{offs, len}, itemType};
}

}  // namespace

// ---------------------------------------------------------------------------
// Read

O read(O self, O index, O subIdx, O simAccessRightsCheck, O data) {
    self.attr("checkValid"_n)();
    O t0 = now();
    if (is_true(self.attr("_isBlobCh"_n)(index, subIdx))) return self.attr("_readBlobCh"_n)();

    O iodd = self.attr("iodd"_n);
    if (!is_true(iodd.attr("_getIndexVar"_n)(index))) raise_iolink("Index not available", iodd);
    O ex = iodd.attr("_getVariableEx"_n)(index, subIdx, true);
    O var = ex[py::int_(0)], item = ex[py::int_(1)];
    const long long idx = int_of(index), sub = int_of(subIdx);

    if (sub > 0 && !is_true(field(var, "subIdxSupport")))
        raise_iolink("Subindex not available", iodd);
    if (is_true(simAccessRightsCheck)) {
        O rw = field(var, "rw");
        if (is_text(rw, "wo")) raise_iolink("Access denied", iodd);
        if (sub > 0 && is_text(rw, "rw") && is_text(field(item, "rw"), "wo"))
            raise_iolink("Access denied", iodd);
    }
    if (idx == 3 && (sub == 0 || sub == 4)) self.attr("_updateDSchecksum"_n)();
    if (idx == 49 && sub == 0 && is_true(self.attr("_hasBlobCh"_n)())) {
        long long bid = int_of(self.attr("_blobId"_n));
        if (bid < 0) bid += 65536;
        data = bytes_of({static_cast<std::uint8_t>((bid >> 8) & 0xFF),
                         static_cast<std::uint8_t>(bid & 0xFF)});
    }

    O entry;
    if (data.is_none())
        entry = self.attr("data"_n).attr("get"_n)(index);
    else if (PyDict_Check(data.ptr()))
        entry = data.attr("get"_n)(index);
    else
        entry = data;

    O value;
    if (PyDict_Check(entry.ptr())) {
        // Values kept per subindex; a lone subindex 1 stands for the whole.
        long long at = sub;
        if (at == 0 && py::len(entry) == 1 && O(py::list(entry)[0]).equal(py::int_(1))) at = 1;
        value = entry.attr("get"_n)(py::int_(at));
    } else if (sub > 0 && !entry.is_none()) {
        const auto at = locate_item(var, item, index, subIdx, sub, iodd).place;
        value = bytes_of(*core::cut_item(octets_of(entry), var_bits(var, index, subIdx),
                                         at.offs, at.len));
    } else {
        value = entry;
    }

    // The empty-entry settings matter only for an entry without a value.
    const bool zeroIfEmpty = value.is_none() && is_true(self.attr("readZeroIfEmpty"_n));
    if (value.is_none() && (is_true(self.attr("readDefaultIfEmpty"_n)) || zeroIfEmpty)) {
        O dflt = iodd.attr("_getDefaultValue"_n)(index, subIdx, zeroIfEmpty);
        O variants = iodd.attr("ioddVariants"_n);
        if (!is_true(dflt) && sub == 0 && is_true(variants) && (idx == 18 || idx == 19)) {
            O first = builtin("next")(builtin("iter")(variants.attr("values"_n)()));
            dflt = first[idx == 18 ? "name" : "productId"];
        }
        value = encoded_octets(
            iodd.attr("_getWriteData"_n)(index, subIdx, dflt, true, "doLog"_a = false));
        // A string that was never written reads as a write of it stores it:
        // zero-filled to its fixed length, so an upload and the download of
        // that upload agree and so does the parameter checksum.
        O desc = sub == 0 ? var : item;
        if (!value.is_none() && !desc.is_none() && is_text(field(desc, "type"), "StringT")) {
            const long long octets = (int_of(desc["bitLen"]) + 7) / 8;
            core::octets filled = octets_of(value);
            if (static_cast<long long>(filled.size()) < octets) {
                filled.resize(octets, 0);
                value = bytes_of(filled);
            }
        }
    }

    add_duration(self, t0);
    return value;
}

// ---------------------------------------------------------------------------
// Write

O write(O self, O index, O subIdx, O data, O simAccessRightsCheck, O simWriteValueCheck) {
    self.attr("checkValid"_n)();
    O t0 = now();
    if (is_true(self.attr("_isBlobCh"_n)(index, subIdx))) return self.attr("_writeBlobCh"_n)(data);

    O iodd = self.attr("iodd"_n);
    if (!is_true(iodd.attr("_getIndexVar"_n)(index))) raise_iolink("Index not available", iodd);
    O ex = iodd.attr("_getVariableEx"_n)(index, subIdx, true);
    O var = ex[py::int_(0)], item = ex[py::int_(1)], hasSubIdx = ex[py::int_(2)];
    const long long idx = int_of(index), sub = int_of(subIdx);

    if (sub > 0 && !(is_true(field(var, "subIdxSupport")) && is_true(hasSubIdx)))
        raise_iolink("Subindex not available", iodd);
    O rw = field(var, "rw");
    const bool isRw = is_text(rw, "rw");
    if (is_true(simAccessRightsCheck)) {
        if (is_text(rw, "ro")) raise_iolink("Access denied", iodd);
        if (sub > 0 && isRw && is_text(field(item, "rw"), "ro"))
            raise_iolink("Access denied", iodd);
    }

    O stored = py::none();
    core::octets dataIn;  // what the caller wrote, before zero fill and merging
    if (!data.is_none()) {
        core::octets written = octets_of(data);
        dataIn = written;
        O subName = py::none();
        O type = field(var, "type");
        const long long varBits = var_bits(var, index, subIdx);
        auto zero_fill = [&written](long long octets) {
            if (static_cast<long long>(written.size()) < octets) written.resize(octets, 0);
        };
        // A shorter string is stored with a zero fill.
        if (is_text(type, "StringT")) zero_fill((varBits + 7) / 8);

        // A whole write of a read-write record takes only the items with a
        // write right of their own; the others keep their stored bits.
        std::vector<long long> subIndexes;
        if (sub == 0 && is_text(type, "RecordT") && isRw) {
            for (auto it : var["record"].attr("values"_n)()) {
                O r = field(py::reinterpret_borrow<O>(it), "rw");
                if (is_true(r) && !is_text(r, "ro")) subIndexes.push_back(int_of(it["subIdx"]));
            }
        }
        const bool hasSubs = !subIndexes.empty();
        if (!hasSubs) subIndexes = {sub};

        long long lastBits = varBits;
        std::optional<core::octets> merged;
        if (sub > 0 || hasSubs) {
            O base = self.attr("_blockWriteData"_n).attr("get"_n)(index);
            if (base.is_none()) base = self.attr("data"_n).attr("get"_n)(index);
            std::optional<core::octets> baseOctets;
            if (!base.is_none())
                baseOctets = octets_of(base);
            else if (!is_true(self.attr("readZeroIfEmpty"_n)))
                raise_driver("Cannot write sub index of empty record or array");

            std::vector<core::item_place> places;
            for (long long s : subIndexes) {
                O desc = item;
                if (is_text(type, "RecordT")) {
                    subName = iodd.attr("_getRecSubName"_n)(var, s);
                    if (hasSubs) desc = var["record"][subName];
                }
                const auto at = locate_item(var, desc, index, subIdx, s, iodd);
                if (is_text(at.type, "StringT")) zero_fill((at.place.len + 7) / 8);
                places.push_back(at.place);
                lastBits = at.place.len;
            }
            std::optional<std::span<const std::uint8_t>> baseView;
            if (baseOctets) baseView = std::span<const std::uint8_t>(*baseOctets);
            merged = core::merge_items(baseView, varBits, places, written, hasSubs);
            if (!merged) raise_driver("Record item or array element lies outside its variable");
        }

        // The caller's octets must be exactly those of the item or variable.
        if (sub == 0) {
            lastBits = varBits;
            subName = py::none();
        }
        const auto expected = static_cast<std::size_t>((lastBits + 7) / 8);
        if (written.size() < expected) raise_iolink("Parameter length underrun", iodd);
        if (written.size() > expected) raise_iolink("Parameter length overrun", iodd);

        if (is_true(simWriteValueCheck)) {
            O value = iodd.attr("_parseIoddData"_n)(bit_string(bytes_of(dataIn)), var, py::none(),
                                                  subIdx, subName, false, false);
            iodd.attr("_getWriteData"_n)(index, subIdx, value, "allowUndefinedValues"_a = false,
                                       "doLog"_a = false);
        }
        stored = bytes_of(merged ? *merged : written);
    }

    // Writes of a block download wait for its end; system command and data
    // storage always act at once.
    const bool deferred = O(self.attr("_blockparamState"_n)).equal(param_state("DOWNLOAD")) &&
                          idx != 2 && idx != 3;
    O target = deferred ? self.attr("_blockWriteData"_n) : self.attr("data"_n);
    target[index] = stored;

    if (!stored.is_none()) {
        const core::octets value = octets_of(stored);
        if (idx == 2 && !value.empty()) self.attr("_execSysCmd"_n)(value[0]);

        // A selector written inside a block download selects when the block's
        // values are stored.
        if (!deferred) selectProcessDataBy(self, index, subIdx, stored);

        if (idx == 3 && sub == 1 && is_true(iodd.attr("_dsIndexes"_n)) && !dataIn.empty())
            self.attr("_execDsCmd"_n)(dataIn[0]);
    }

    add_duration(self, t0);

    // A host callback never fails the write.
    try {
        O callbacks = self.attr("_writeCallback"_n);
        std::vector<O> keys{py::make_tuple(index, subIdx)};
        if (sub > 0) keys.push_back(py::make_tuple(index, 0));
        keys.push_back(py::make_tuple(-1, 0));
        for (const auto &key : keys)
            if (callbacks.contains(key))
                callbacks[key](self.attr("master"_n).attr("address"_n), self.attr("port"_n), index,
                               subIdx, stored);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_to(iodd.attr("_logger"_n), "error", "Simulator write callback error: %s", e.value());
    }
    return py::int_(0);
}

// When `index` is the host's process-data selector, the selection follows the
// value just stored: a whole write, or a write of the selecting subindex.
void selectProcessDataBy(O self, O index, O subIdx, O stored) {
    O iodd = self.attr("iodd"_n);
    O selIndex = iodd.attr("_pdSelIndex"_n);
    if (selIndex.is_none() || !index.equal(selIndex)) return;
    O selSub = iodd.attr("_pdSelSubIndex"_n);
    if (int_of(subIdx) != 0 && !subIdx.equal(selSub)) return;
    O selVar = iodd.attr("_getVar"_n)(index);
    O mode = global("SubAccMode").attr(int_of(selSub) == 0 ? "NONE" : "INDIRECT_RECORD");
    O sel = iodd.attr("_parseIoddData"_n)(bit_string(stored), selVar, mode, selSub, py::none(),
                                        false, false);
    if (iodd.attr("_pdCondValues"_n).contains(sel))
        iodd.attr("selectProcessData"_n)();
    else
        log_to(iodd.attr("_logger"_n), "warning",
               "Simulator process data selection variable set to invalid value: %s", sel);
}

void setWriteCallback(O self, O index, O subIdx, O callback) {
    O key = py::make_tuple(index, subIdx);
    if (is_true(callback))
        self.attr("_writeCallback"_n)[key] = callback;
    else
        self.attr("_writeCallback"_n).attr("pop"_n)(key, py::none());
}

}  // namespace brevant::mirtane::sim_core
