// The replies an ifm USB master still owes for requests whose exchange
// ended before their reply came (a time-out, an interrupt, a reply cut
// short). The master answers one request after the other, and a reply
// carries nothing that names its request, so such a reply comes before the
// reply to any later request and can only be told apart by its place: it is
// taken away whole before the next request goes out.
//
// A reply owed whole is settled by the next whole frame; the rest of a
// reply already begun by the octets still to come of it. A frame begins
// with 0x01 0x01, which no JSON text holds, so octets before a frame's start
// are the rest of a reply begun earlier. Each reply owed is awaited until a
// deadline; after it, it counts as lost.
//
// Plain C++: no interpreter types. Times are seconds on a steady clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brevant::ifm {

struct OwedReply {
    double until = 0;        // awaited until then
    std::uint64_t rest = 0;  // 0: a whole reply; else the octets of a reply begun still to come
};
using OwedReplies = std::vector<OwedReply>;

// More are not kept per master: the oldest go first.
inline constexpr std::size_t kOwedRepliesKept = 32;

// Adds a reply owed after those already owed.
void owe_reply(OwedReplies &owed, OwedReply reply);

// Forgets the replies no longer awaited at `now`.
void expire_owed(OwedReplies &owed, double now);

// Takes away from the head of `input`, oldest first, what belongs to the
// replies owed: the rest of a reply begun, whole frames (each settling one
// reply owed whole), and octets before a frame's start. Stops at what is not
// yet whole, which stays in `input`; a frame whose head announces more than
// `max_length` octets is no frame. Returns the whole frames taken away.
std::size_t settle_owed(OwedReplies &owed, std::string &input, std::uint64_t max_length);

}  // namespace brevant::ifm
