#include "tmg/core/tmg_answers_due.hpp"

#include <algorithm>
#include <array>

namespace brevant::tmg {
namespace {

constexpr int master_error = 0x02;
constexpr std::size_t master_error_size = 6;

// The commands a request's answer may carry, besides the master's own error
// answer: the confirmations of its command and the command itself, which its
// error answer carries (none beyond -1 slots).
std::array<int, 3> answers_of(int command) {
    switch (command) {
    case code::isdu_read: return {code::isdu_read_conf, command, -1};
    case code::isdu_write: return {code::isdu_write_conf, command, -1};
    case 0x0C: return {0x0C, 0x0A, -1};  // to all ports confirmed as a read of all
    default: return {command, -1, -1};
    }
}

bool answered_with(int asked, int command) {
    if (command < 0) return false;
    for (int c : answers_of(asked))
        if (c == command) return true;
    return false;
}

// The commands of every request the driver sends (the Ethernet master's own
// commands included) and the ISDU confirmations: the codes an answer carries.
constexpr std::array<int, 26> answer_codes{
    0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x15,
    0x16, 0x17, 0x18, 0x1E, 0x1F, 0x67, 0x96, 0x98, 0x99, 0x9A, 0x9D, 0xB5, 0xB6};

constexpr int stream_start = 0x1E;
// 05 00 02 1E <port>: the Ethernet stream stop, and its confirmation.
constexpr std::size_t stream_stop_size = 5;

}  // namespace

bool answers_with(int asked, int reply) { return answered_with(asked, reply); }

bool answers_a_request(telegram_head answer) {
    return std::find(answer_codes.begin(), answer_codes.end(), answer.command) !=
           answer_codes.end();
}

telegram_head head_of(view telegram) {
    telegram_head h;
    if (telegram.size() > 3) h.command = telegram[3];
    if (telegram.size() > 4) h.port = telegram[4];
    h.size = telegram.size();
    h.intact = telegram.size() >= 4 && telegram[2] == 0x02 &&
               telegram.size() >= std::size_t(telegram[0] | telegram[1] << 8);
    // Counter at byte 5; a chunk too short for its size field ends its read.
    h.more_follow = h.command == code::ds_read && telegram.size() >= 7 &&
                    !(telegram[5] & ds_final_bit);
    return h;
}

bool is_master_error(telegram_head answer) {
    return answer.command == master_error && answer.size == master_error_size;
}

bool carries_port(int command) {
    switch (command) {
    case code::port_command: case code::isdu_read: case code::isdu_write:
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case code::ds_command:
    case code::mode_query: case code::set_config: case code::get_config:
    case code::ds_read: case code::ds_chunk: case code::ds_write_start:
    case 0x1E: case 0x1F:
        return true;
    default:
        return false;
    }
}

bool may_answer(telegram_head asked, telegram_head answer) {
    if (asked.port != answer.port) return false;
    if (asked.command == stream_start && asked.size > stream_stop_size &&
        answer.command == stream_start && answer.size <= stream_stop_size)
        return false;
    return is_master_error(answer) || answered_with(asked.command, answer.command);
}

bool for_another_port(telegram_head asked, telegram_head answer) {
    return carries_port(asked.command) && answer.port >= 0 && answer.port != asked.port;
}

bool may_pass_for(telegram_head earlier, telegram_head next) {
    if (earlier.port != next.port) return false;
    for (int c : answers_of(next.command))
        if (answered_with(earlier.command, c)) return true;
    return false;
}

void note_due(due_answers &dues, telegram_head asked, const exchange_end &end) {
    const double slack = end.patience / 2;
    const bool first_taken =
        end.how == exchange_end::outcome::answered && !end.answer_unsure;
    for (std::size_t k = first_taken ? 1 : 0; k < end.sent.size(); ++k)
        dues.push_back({asked, std::max(end.sent[k] + end.patience, end.ended) + slack});
    if (dues.size() > due_answers_kept)
        dues.erase(dues.begin(), dues.begin() + std::ptrdiff_t(dues.size() - due_answers_kept));
}

void expire_due(due_answers &dues, double now) {
    std::erase_if(dues, [now](const due_answer &d) { return !(now < d.until); });
}

bool is_due(const due_answers &dues, telegram_head answer, double now) {
    return std::any_of(dues.begin(), dues.end(), [&](const due_answer &d) {
        return now < d.until && may_answer(d.asked, answer);
    });
}

bool take_due(due_answers &dues, telegram_head answer, double now) {
    expire_due(dues, now);
    auto it = std::find_if(dues.begin(), dues.end(),
                           [answer](const due_answer &d) { return may_answer(d.asked, answer); });
    if (it == dues.end()) return false;
    if (!answer.more_follow) dues.erase(it);
    return true;
}

double due_passing_for(const due_answers &dues, telegram_head next, double now) {
    double until = 0;
    for (const auto &d : dues)
        if (now < d.until && may_pass_for(d.asked, next)) until = std::max(until, d.until);
    return until;
}

}  // namespace brevant::tmg
