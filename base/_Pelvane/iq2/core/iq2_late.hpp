// The answers an IQ2 master still owes on a connection: to requests whose
// exchange ended before their answer came (a time-out, an interrupt) and to
// copies of a request sent again. A master answers one request after the
// other, so such an answer comes before the answer to any later request.
//
// An answer repeats its request's channel and command (the key below); that
// is all it tells of the request. An answer whose key differs from the
// request just sent and matches an answer owed is that late answer and is
// dropped. One of the same key cannot be told from the request's own: the
// exchange waits for it before it sends (`owes`). Each answer owed is waited
// for until its deadline; after that it counts as lost.
//
// An answer may come in pieces: the octets of one begun and not yet whole
// when an exchange ends, or when the input waiting before a send is taken
// away, are kept (`Partial`), so the next exchange reads the rest as that
// answer's, not as the start of its own.
//
// Plain C++, no Python; times are seconds on a steady clock.
#pragma once

#include "iq2_telegram.hpp"

#include <deque>
#include <string>
#include <utility>

namespace brevant::iq2 {

// What a request's answer repeats of it: its channel bits and its command
// with bit 7 set, as one number; -1 for a telegram too short to hold them.
int request_key(View request);
// The same of an answer; -1 for an error report, which carries no command,
// and for an answer too short to tell.
int answer_key(View answer);

// The octets of an answer begun on the connection and not yet whole, and
// the time after which its rest counts as lost.
struct Partial {
    std::string octets;
    double deadline = 0;
};

// Whether an answer passes its checksum. A piece of an answer joined to
// octets that are not its rest rarely does.
bool sound(View answer);

// What the octets that came after a request went out (`tail`) make of a
// partial answer kept from before it. Its rest comes first when it comes at
// all. An answer that never got its rest shows as a join that fails its
// checksum, or as a whole answer of the request's own kind (`key`) among the
// octets come before the rest could be whole; the partial is then dropped
// and the next answer begins at `next` in `tail`.
struct Resumed {
    enum Kind { More, Finished, Abandoned } kind = More;
    std::size_t next = 0;
};
Resumed resume(const std::string &partial, const std::string &tail, int key);

class LateAnswers {
public:
    // At most this many answers are kept owed; the oldest go first.
    static constexpr std::size_t kMaxOwed = 32;

    bool empty() const { return owed_.empty() && partial_.octets.empty(); }
    std::size_t size() const { return owed_.size(); }
    void clear() {
        owed_.clear();
        partial_ = {};
    }

    // Forgets the answers, and the rest of a partial answer, whose deadline
    // has passed.
    void expire(double now);
    // Whether an answer of `key` is owed.
    bool owes(int key) const;
    // The latest deadline of the answers owed of `key` (0 when none is).
    double deadline_of(int key) const;
    // Forgets every answer owed of `key`: its time is up.
    void give_up(int key);

    // A whole answer that waited before any request was sent: it is nobody's
    // now. It settles the first answer owed of its key; an error report,
    // which could be any of them, the oldest. True when it was one owed.
    bool settle(View answer);
    // Whole answers that waited before a request was sent, one after the
    // other in `bytes` as the connection delivered them; settled in turn.
    // Returns the octets of a last answer not yet whole (none: empty).
    std::string settle_all(const std::string &bytes);
    // The same for the input taken away before a send, joined to the partial
    // answer kept: what is not yet whole is kept as the partial answer, until
    // `deadline` where it begins afresh.
    void settle_waiting(const std::string &bytes, double deadline);

    // A whole answer that came after the request of `key` was sent, when no
    // answer of `key` was owed any more. True when it is taken as that
    // request's own; false when it is a sound answer of another key, which
    // cannot be (one owed is then settled). An error report, an answer of
    // `key` or of no known key, and one failing its checksum are the
    // request's own, for the answer checks to judge.
    bool own(View answer, int key);

    // `count` answers of `key` are owed from now on, until `deadline`.
    void owe(int key, int count, double deadline);

    // The partial answer kept, which is forgotten; none: empty octets.
    Partial take_partial();
    // Keeps `p` as the partial answer (empty octets: none).
    void keep_partial(Partial p) { partial_ = std::move(p); }

private:
    struct Owed {
        int key;
        double deadline;
    };
    std::deque<Owed> owed_;
    Partial partial_;

    // The first answer owed of `key`, or the end.
    std::deque<Owed>::iterator first_of(int key);
};

}  // namespace brevant::iq2
