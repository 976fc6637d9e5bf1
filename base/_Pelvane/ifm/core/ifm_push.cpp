#include "ifm_push.hpp"

#include "ifm_hex.hpp"

namespace brevant::ifm {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kTerminator = "\r\n0\r\n\r\n";

// A chunk's length line: at most eight digits.
std::optional<std::size_t> hex_value(std::string_view line) {
    if (line.size() > 8) return std::nullopt;
    auto v = hex_number(line);
    if (!v) return std::nullopt;
    return static_cast<std::size_t>(*v);
}

// A message whose body cannot be read ends at the next zero-length chunk.
PushMessage skip_to_end(PushMessage m, std::string_view buf, std::size_t from) {
    m.body.clear();
    std::size_t at = from >= 2 ? buf.find(kTerminator, from - 2) : buf.find(kTerminator);
    if (at == std::string_view::npos) return m;
    m.complete = true;
    m.consumed = at + kTerminator.size();
    return m;
}

}  // namespace

PushMessage parse_push(std::string_view buf) {
    PushMessage m;
    std::size_t pos = 0;
    // The request line; lines before it are dropped.
    while (true) {
        std::size_t eol = buf.find(kCrLf, pos);
        if (eol == std::string_view::npos) return m;
        std::string_view line = buf.substr(pos, eol - pos);
        pos = eol + 2;
        if (line.substr(0, 5) == "POST ") break;
    }
    m.hasRequest = true;
    bool type = false, chunked = false;
    while (true) {
        std::size_t eol = buf.find(kCrLf, pos);
        if (eol == std::string_view::npos) return m;
        std::string_view line = buf.substr(pos, eol - pos);
        pos = eol + 2;
        if (line.empty()) break;
        if (line == "Content-Type: application/json") type = true;
        if (line == "Transfer-Encoding: chunked") chunked = true;
    }
    m.headersOk = type && chunked;
    if (!m.headersOk) return skip_to_end(std::move(m), buf, pos);
    while (true) {
        std::size_t eol = buf.find(kCrLf, pos);
        if (eol == std::string_view::npos) return m;
        auto len = hex_value(buf.substr(pos, eol - pos));
        if (!len || *len > kMaxPushMessage) {
            m.badLengthLine = true;
            return skip_to_end(std::move(m), buf, pos);
        }
        std::size_t data = eol + 2;
        if (*len == 0) {
            if (buf.size() < data + 2) return m;
            if (buf.substr(data, 2) != kCrLf) {
                m.badLengthLine = true;
                return skip_to_end(std::move(m), buf, data);
            }
            m.complete = true;
            m.consumed = data + 2;
            return m;
        }
        if (buf.size() < data + *len + 2) return m;
        if (buf.substr(data + *len, 2) != kCrLf) {
            std::size_t end = buf.find(kCrLf, data);
            std::size_t lineLen = (end == std::string_view::npos ? buf.size() : end) - data;
            m.badChunk = std::make_pair(lineLen, *len);
            return skip_to_end(std::move(m), buf, data);
        }
        m.body.append(buf.substr(data, *len));
        pos = data + *len + 2;
    }
}

bool is_stop_line(std::string_view first) {
    std::size_t eol = first.find('\n');
    std::string_view line = first.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line == ";";
}

}  // namespace brevant::ifm
