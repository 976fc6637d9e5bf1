// The answers an IQ2 master owes, kept with its master driver in a capsule
// (the bookkeeping is core/iq2_late.hpp's), together with the connection they
// are owed on.
#include "iq2_ip.hpp"

#include "frames.hpp"

#include <algorithm>
#include <memory>

namespace brevant::pelvane::iq2ip {
namespace {

constexpr const char *kCapsule = "brevant.iq2.late_answers";

struct Kept {
    iq2::LateAnswers late;
    O conn;
};

void release(PyObject *capsule) {
    delete static_cast<Kept *>(PyCapsule_GetPointer(capsule, kCapsule));
}

}  // namespace

iq2::LateAnswers &late_answers(O self, O conn) {
    O held = attr_or(self, "_iq2LateAnswers"_n, py::none());
    Kept *kept = nullptr;
    if (PyCapsule_IsValid(held.ptr(), kCapsule))
        kept = static_cast<Kept *>(PyCapsule_GetPointer(held.ptr(), kCapsule));
    if (kept == nullptr) {
        auto made = std::make_unique<Kept>();
        O capsule = py::reinterpret_steal<O>(PyCapsule_New(made.get(), kCapsule, &release));
        if (!capsule) throw py::error_already_set();
        kept = made.release();
        self.attr("_iq2LateAnswers"_n) = capsule;
    }
    // What was owed on another connection never comes on this one.
    if (!frames::same_link(kept->conn, conn)) {
        kept->late.clear();
        kept->conn = conn;
    }
    return kept->late;
}

int request_key_of(O data) {
    if (!PyBytes_Check(data.ptr())) return -1;
    const auto *octets = reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(data.ptr()));
    return iq2::request_key(
        iq2::View(octets, static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))));
}

double late_bound(O timeout) {
    double t = 1.0;
    try {
        if (!timeout.is_none()) t = py::float_(timeout).cast<double>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return std::max(0.05, t);
}

}  // namespace brevant::pelvane::iq2ip
