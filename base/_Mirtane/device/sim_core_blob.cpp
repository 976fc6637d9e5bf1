// SimCore: the IO-Link BLOB transfer on index 50 subindex 0 (index 49 shows
// the open BLOB ID). The sign of the BLOB ID picks the direction: negative an
// upload from the device, positive a download into it. Contents are kept by
// the ID's absolute value, so one entry serves both directions.
#include "mirtane.hpp"

namespace brevant::mirtane::sim_core {

namespace {

// IO-Link ISDU errors of the channel.
constexpr long service_unavailable = 0x8020;         // service temporarily not available
constexpr long service_unavailable_ctrl = 0x8022;    // ... device control
constexpr long value_out_of_range = 0x8030;          // parameter value out of range
constexpr long invalid_parameter_set = 0x8040;       // invalid parameter set

// Channel states: idle, started, segments (2 + counter), data done, waiting
// for the master's CRC of a download.
constexpr long long idle = 0, started = 1, first_segment = 2, last_segment = 17, done = 18,
                    awaiting_crc = 19;

constexpr std::uint8_t code_abort = 0xF0, code_start = 0xF1, code_end = 0xF2, code_last = 0x30,
                       code_crc = 0x40;

long long attr_int(O self, const char *name) { return int_of(self.attr(name)); }

O key_of(O bid) { return builtin("abs")(bid); }

void pause(O self) {
    O duration = self.attr("_blobChunkDuration"_n);
    if (is_true(duration)) global("time").attr("sleep"_n)(duration);
}

core::octets be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint32_t crc_of(O iodd, O content) {
    return static_cast<std::uint32_t>(int_of(iodd.attr("profiles"_n).attr("_crc"_n)(content)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Accessors

O hasBlobCh(O self) {
    O profiles = self.attr("iodd"_n).attr("profiles"_n);
    O has = profiles.attr("has"_n)(0x30);
    return is_true(has) ? has : O(profiles.attr("has"_n)(0x31));
}

O isBlobCh(O self, O index, O subIdx) {
    return py::bool_(index.equal(py::int_(50)) && subIdx.equal(py::int_(0)) &&
                     is_true(self.attr("_hasBlobCh"_n)()));
}

void setBlobRead(O self, O bid, O data) { self.attr("_blobData"_n)[key_of(bid)] = data; }

O getBlobWritten(O self, O bid) { return self.attr("_blobData"_n).attr("get"_n)(key_of(bid), py::bytes("")); }

O getBlobRead(O self, O bid) { return getBlobWritten(self, bid); }

void setChunkDuration(O self, O duration) {
    self.attr("_blobChunkDuration"_n) = builtin("float")(duration);
}

void checkBlobStarted(O self) {
    if (attr_int(self, "_blobId") == 0) raise_iolink(value_out_of_range, self.attr("iodd"_n));
}

// ---------------------------------------------------------------------------
// Channel reads

O readBlobCh(O self) {
    O iodd = self.attr("iodd"_n);
    O bidObj = self.attr("_blobId"_n);
    const long long bid = int_of(bidObj);
    if (bid == 0) raise_iolink(service_unavailable, iodd);
    const long long state = attr_int(self, "_blobState");
    const long long maxIsdu = attr_int(self, "_maxIsduSize");

    if (state == started) {
        self.attr("_blobState"_n) = first_segment;
        core::octets answer;
        if (bid < 0) {
            answer = {0x10};
            auto len = be32(static_cast<std::uint32_t>(py::len(self.attr("_getBlobRead"_n)(bidObj))));
            answer.insert(answer.end(), len.begin(), len.end());
        } else {
            O size = self.attr("_maxBlobSize"_n).attr("get"_n)(bidObj);
            const long long max = size.is_none() ? (bid == 1 ? 4000000 : 100000) : int_of(size);
            answer = {0x11};
            auto m = be32(static_cast<std::uint32_t>(max));
            answer.insert(answer.end(), m.begin(), m.end());
            answer.push_back(static_cast<std::uint8_t>(maxIsdu));
        }
        return bytes_of(answer);
    }
    if (state >= first_segment && state <= last_segment) {
        // Data is only read during an upload.
        if (bid > 0) raise_iolink(service_unavailable, iodd);
        const core::octets content = octets_of(self.attr("_getBlobRead"_n)(bidObj));
        const long long pointer = attr_int(self, "_blobPointer");
        const long long end = pointer + maxIsdu - 1;
        pause(self);
        const auto size = static_cast<long long>(content.size());
        auto slice = [&content, size](long long from, long long to) {
            from = std::clamp(from, 0LL, size);
            to = std::clamp(to, from, size);
            return core::octets(content.begin() + from, content.begin() + to);
        };
        core::octets answer;
        if (end >= size) {
            answer = {code_last};
            auto rest = slice(pointer, size);
            answer.insert(answer.end(), rest.begin(), rest.end());
            self.attr("_blobState"_n) = done;
        } else {
            answer = {static_cast<std::uint8_t>(0x20 + (state - first_segment))};
            const long long next = state + 1 > last_segment ? first_segment : state + 1;
            self.attr("_blobState"_n) = next;
            auto segment = slice(pointer, end);
            answer.insert(answer.end(), segment.begin(), segment.end());
            self.attr("_blobPointer"_n) = pointer + maxIsdu - 1;
        }
        return bytes_of(answer);
    }
    if (state == done) {
        core::octets answer{code_crc};
        auto crc = be32(crc_of(iodd, self.attr("_getBlobRead"_n)(bidObj)));
        answer.insert(answer.end(), crc.begin(), crc.end());
        return bytes_of(answer);
    }
    raise_iolink(service_unavailable, iodd);
}

// ---------------------------------------------------------------------------
// Channel writes

O writeBlobCh(O self, O data) {
    O iodd = self.attr("iodd"_n);
    O bidObj = self.attr("_blobId"_n);
    const long long bid = int_of(bidObj);
    const long long state = attr_int(self, "_blobState");
    const long long maxIsdu = attr_int(self, "_maxIsduSize");
    const core::octets msg = data.is_none() ? core::octets() : octets_of(data);
    const auto n = static_cast<long long>(msg.size());
    const std::uint8_t code = n > 0 ? msg[0] : 0;
    const bool segmentPhase = state >= first_segment && state <= last_segment;
    auto payload = [&msg]() { return core::octets(msg.begin() + 1, msg.end()); };

    if (n == 1 && code == code_abort) {
        self.attr("_checkBlobStarted"_n)();
        self.attr("_blobState"_n) = idle;
        self.attr("_blobId"_n) = 0;
    } else if (n == 3 && code == code_start) {
        if (bid != 0) raise_iolink(service_unavailable_ctrl, iodd);
        auto id = static_cast<long long>((msg[1] << 8) | msg[2]);
        if (id >= 0x8000) id -= 0x10000;
        py::int_ newId(id);
        // ID 0 stands for "no transfer" and cannot open one.
        bool allowed = id != 0;
        if (allowed)
            allowed = id != 1 ? iodd.attr("getValues"_n)(49).contains(newId)
                              : iodd.attr("profiles"_n).attr("getIDs"_n)().contains(py::int_(0x31));
        if (!allowed) raise_iolink(value_out_of_range, iodd);
        self.attr("_blobId"_n) = newId;
        self.attr("_blobState"_n) = started;
        self.attr("_blobPointer"_n) = 0;
        if (id > 0) self.attr("_blobData"_n)[newId] = py::bytes("");
    } else if (n == 1 && code == code_end) {
        if (state != done) raise_iolink(value_out_of_range, iodd);
        self.attr("_blobId"_n) = 0;
        self.attr("_blobState"_n) = idle;
    } else if (segmentPhase && n == maxIsdu && (code >> 4) == 0x2) {
        self.attr("_checkBlobStarted"_n)();
        // Data is only written during a download; an upload's content stays.
        if (bid < 0) raise_iolink(service_unavailable, iodd);
        const long long counter = code & 0x0F;
        pause(self);
        O store = self.attr("_blobData"_n);
        O key = key_of(bidObj);
        core::octets content = octets_of(store.attr("get"_n)(key, py::bytes("")));
        const core::octets segment = payload();
        const long long expected = state - first_segment;
        if (counter == expected) {
            content.insert(content.end(), segment.begin(), segment.end());
            self.attr("_blobState"_n) = state + 1 > last_segment ? first_segment : state + 1;
        } else if (!content.empty() && counter == (expected + 15) % 16) {
            // The master repeated the last segment: it replaces that one.
            const auto keep = content.size() > segment.size() ? content.size() - segment.size() : 0;
            content.resize(keep);
            content.insert(content.end(), segment.begin(), segment.end());
        } else {
            raise_iolink(value_out_of_range, iodd);
        }
        store[key] = bytes_of(content);
    } else if (segmentPhase && n >= 1 && n <= maxIsdu && code == code_last) {
        self.attr("_checkBlobStarted"_n)();
        if (bid < 0) raise_iolink(service_unavailable, iodd);
        O store = self.attr("_blobData"_n);
        O key = key_of(bidObj);
        core::octets content = octets_of(store.attr("get"_n)(key, py::bytes("")));
        const core::octets segment = payload();
        content.insert(content.end(), segment.begin(), segment.end());
        store[key] = bytes_of(content);
        self.attr("_blobState"_n) = awaiting_crc;
    } else if (state == awaiting_crc && n == 5 && code == code_crc) {
        self.attr("_checkBlobStarted"_n)();
        const std::uint32_t crc = (std::uint32_t(msg[1]) << 24) | (std::uint32_t(msg[2]) << 16) |
                                  (std::uint32_t(msg[3]) << 8) | msg[4];
        if (crc != crc_of(iodd, self.attr("_getBlobWritten"_n)(bidObj)))
            raise_iolink(invalid_parameter_set, iodd);
        self.attr("_blobState"_n) = done;
    } else {
        raise_iolink(invalid_parameter_set, iodd);
    }
    return py::int_(0);
}

}  // namespace brevant::mirtane::sim_core
