// Answers a TMG master still owes for requests sent earlier.
//
// A master answers every copy of a request that reaches it, however late: a
// request sent again after a time-out, or one whose exchange gave up or was
// interrupted, leaves answers on their way. TMG telegrams carry no request
// number; what tells an answer apart is its command, its port byte and, for
// the master's own error, its size. The answers due are kept per master,
// oldest first, each until a time on a steady clock after which it is no
// longer awaited.
//
// An exchange tells its answer from an earlier request's before it sends:
// while an answer due could pass for one of its own (same port, a command
// both may get), it waits for that answer or for its time to pass. After the
// send, whatever may answer the request is its answer; only what cannot is
// dropped as an answer still due, or as the reply for another port.
//
// Plain C++: no interpreter types.
#pragma once

#include "tmg_telegram.hpp"

#include <vector>

namespace brevant::tmg {

// Command, port byte and size of a telegram (-1 for a byte it does not
// have).
struct telegram_head {
    int command = -1;
    int port = -1;
    std::size_t size = 0;
    // Its envelope holds: four octets at least, 0x02 at byte 2, and no fewer
    // octets than its length field states.
    bool intact = false;
    // A chunk of a data-storage read without its final mark: more chunks of
    // the same read follow it.
    bool more_follow = false;
};
telegram_head head_of(view telegram);

// Whether a telegram is the master's own error answer: six octets, command
// 0x02, the request's port and the error code. Any request may get one; an
// ISDU read's own error answer has the same command but is longer.
bool is_master_error(telegram_head answer);

// Whether the replies to a request with `command` name its port at byte 4.
bool carries_port(int command);

// Whether a reply with the command `reply` is one the request `asked` may get
// from its own command: its confirmation, or its error answer (which carries
// the request's own command). An IO-Link error is only ever the request's own.
bool answers_with(int asked, int reply);

// Whether some request the driver sends may get a telegram with this head as
// its answer (the master's own error answer included). One that no request
// gets is not an answer at all.
bool answers_a_request(telegram_head answer);

// Whether a telegram with head `answer` may be the master's answer to the
// request `asked`: it names the same port, and it is the request's
// confirmation, its error answer (the request's own command) or the
// master's own error answer. A stream stop's bare confirmation (code 0x1E,
// nothing after the port) never answers a stream start, which always gets a
// status.
bool may_answer(telegram_head asked, telegram_head answer);

// Whether `answer` names another port than the request `asked`, whose
// replies carry the port: then it is never that request's answer (its error
// answers included).
bool for_another_port(telegram_head asked, telegram_head answer);

// Whether an answer to `earlier` may pass for one that `next` expects, its
// confirmation or its error answer: then nothing but the order in which they
// come tells them apart. The master's own error answer, which every request
// may get, is left out: waiting for every answer due on a port before each
// request would hold up every request after a lost reply (see
// answer_unsure).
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
    std::vector<double> sent;   // when each copy went out
    double ended = 0;           // when the exchange ended (the answer came)
    double patience = 0;        // how long one receive waits for an answer
    bool answer_unsure = false; // the answer taken may have been an answer due
};

// Notes the answers still due after an exchange of `asked`. An answered
// exchange took the first copy's answer (the master answers in order), so
// each later copy's answer is due; an exchange that gave up or was
// interrupted, or whose answer may have been an earlier request's, still
// awaits every copy's. Each copy's answer is awaited for one receive's
// patience from that copy's own send, at least until the exchange ended,
// and half a receive's patience longer for the master's jitter: no answer
// due is awaited more than one and a half patiences after its exchange.
void note_due(due_answers &dues, telegram_head asked, const exchange_end &end);

// Forgets the answers no longer awaited at `now`.
void expire_due(due_answers &dues, double now);

// Whether an answer still awaited at `now` may be `answer`.
bool is_due(const due_answers &dues, telegram_head answer, double now);

// Takes the oldest answer due that `answer` may be; false when none. The
// answer of a data-storage read is its run of chunks: a chunk that more
// follow is taken as the read's, which stays due until its final chunk.
bool take_due(due_answers &dues, telegram_head answer, double now);

// The time until which an answer due may still come that could pass for an
// answer `next` expects; 0 when none is due.
double due_passing_for(const due_answers &dues, telegram_head next, double now);

}  // namespace brevant::tmg
