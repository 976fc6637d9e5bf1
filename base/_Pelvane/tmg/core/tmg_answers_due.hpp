// Answers a TMG master still owes for requests sent earlier.
//
// A master answers every copy of a request that reaches it, however late: a
// request sent again after a time-out, or one whose exchange gave up or was
// interrupted, leaves answers on their way. TMG telegrams carry no request
// number; what tells an answer apart is its command and its port byte. The
// answers due are kept per master, oldest first, each until a time on a
// steady clock after which it is no longer awaited.
//
// Plain C++: no interpreter types.
#pragma once

#include "tmg_telegram.hpp"

#include <vector>

namespace brevant::tmg {

// Command and port byte of a telegram (-1 for a byte it does not have).
struct telegram_head {
    int command = -1;
    int port = -1;
};
telegram_head head_of(view telegram);

// Whether a telegram with head `answer` may be the master's answer to the
// request `asked`: it names the same port, and its command is the request's
// confirmation, the request's own command (which an error answer may carry)
// or the master's own error answer 0x02.
bool may_answer(telegram_head asked, telegram_head answer);

// Whether an answer to `earlier` may pass for the confirmation that `next`
// expects: then nothing but the order in which they come tells them apart.
bool may_pass_for(telegram_head earlier, telegram_head next);

struct due_answer {
    telegram_head asked;
    double until = 0;  // seconds on the steady clock
};
using due_answers = std::vector<due_answer>;

// More are not kept per master: the oldest go first.
inline constexpr std::size_t due_answers_kept = 32;

// How one exchange ended, with what it knows of its copies' answers.
struct exchange_end {
    enum class outcome {
        answered,     // an answer was taken
        given_up,     // no answer came in time, or the exchange failed
        interrupted,  // left early by an interrupt or an exit request
    } how = outcome::answered;
    std::vector<double> sent;  // when each copy went out
    double ended = 0;          // when the exchange ended (the answer came)
    double patience = 0;       // how long one receive waits for a datagram
    double budget = 0;         // how long the whole exchange may wait
};

// Notes the answers still due after an exchange of `asked`, each until when
// it is awaited:
// - answered: the master answers in order, so the answer taken was that of
//   the first copy; the k-th copy's answer comes about (k - 1) answer times
//   later;
// - given up: the master missed the exchange's whole budget (or answered
//   what the exchange could not take); its answers are awaited half a
//   receive's patience longer;
// - interrupted: as long as the exchange itself would still have waited.
// Half a receive's patience is added everywhere for the master's jitter.
void note_due(due_answers &dues, telegram_head asked, const exchange_end &end);

// Forgets the answers no longer awaited at `now`.
void expire_due(due_answers &dues, double now);

// Takes the oldest answer due that `answer` may be; false when none.
bool take_due(due_answers &dues, telegram_head answer, double now);

// The time until which an answer due may still come that could pass for the
// confirmation of `next`; 0 when none is due.
double due_passing_for(const due_answers &dues, telegram_head next, double now);

}  // namespace brevant::tmg
