// The mode and type fields of a raw master event byte, laid out as in the
// IO-Link event qualifier: mode in bits 7-6, type in bits 5-4. A field value
// that names no member comes back as the masked number.
#include "common_master/common_master.hpp"

namespace brevant::common_master {
namespace {

struct Field {
    int bits;
    const char *member;
};

O decode(O ret, int mask, const char *enumeration, std::initializer_list<Field> fields) {
    O x = ret & py::int_(mask);
    for (const auto &f : fields)
        if (x.equal(py::int_(f.bits)))
            return global("Pelvane").attr(enumeration).attr(f.member);
    return x;
}

O evModeFromRaw(O ret) {
    return decode(ret, 0xC0, "EventMode",
                  {{0xC0, "APPEARED"}, {0x80, "DISAPPEARED"}, {0x40, "SINGLE_SHOT"}});
}

O evTypeFromRaw(O ret) {
    return decode(ret, 0x30, "EventType",
                  {{0x10, "NOTIFICATION"}, {0x20, "WARNING"}, {0x30, "ERROR"}});
}

}  // namespace

void bind_raw_event_fields(py::handle cls) {
    def_static(cls, "_evModeFromRaw", &evModeFromRaw, py::arg("ret"));
    def_static(cls, "_evTypeFromRaw", &evTypeFromRaw, py::arg("ret"));
}

}  // namespace brevant::common_master
