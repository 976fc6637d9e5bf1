// The messages ifm masters push to the host: an HTTP/1.1 POST with a chunked
// JSON body. Plain C++: the reader works on the raw bytes received so far, so
// a receive may end anywhere (inside CR LF, a chunk-length line or a UTF-8
// character) and the body is decoded only once it is whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::ifm {

// The largest push message taken from a peer; a longer one is cut off.
inline constexpr std::size_t kMaxPushMessage = 256 * 1024;

struct PushMessage {
    // Incomplete: more bytes are needed to tell where the message ends.
    bool complete = false;
    // Bytes of the buffer that belong to this message; what follows is the
    // start of the next message on the same connection.
    std::size_t consumed = 0;
    bool hasRequest = false;  // a "POST " request line was found
    bool headersOk = false;   // both required header lines are there
    bool badLengthLine = false;
    // A chunk whose data line is longer than announced: (line length, announced).
    std::optional<std::pair<std::size_t, std::size_t>> badChunk;
    std::string body;  // the chunk data, concatenated (empty when unusable)
};

// Reads one message from the start of `buf`.
PushMessage parse_push(std::string_view buf);

// Whether the first line of what a connection sent is the stop text ";".
bool is_stop_line(std::string_view first);

}  // namespace brevant::ifm
