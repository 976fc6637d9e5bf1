// UdpBaseDriver: the one UDP socket of a base driver and the discovery that
// sends a family's request as a directed broadcast into every host network,
// or to given master addresses, and collects the replies. The telegrams are
// the family's: two hooks sort and decode what arrives.
//
// A discovery reply is believed only from a sender that was asked: one of the
// given addresses, or an address inside the network of an interface the
// request was broadcast to. Whoever else sends to the port cannot add masters
// to the result.
#include "transport/ip/ip_transport.hpp"

#include <algorithm>
#include <vector>

namespace brevant::ip_transport {
namespace {

constexpr double kDrainTimeout = 0.1;
// A master that streams unasked would keep the drain going for ever.
constexpr double kDrainLimitSeconds = 2.0;
constexpr long kDatagramSize = 1024;

O udp_class() { return global("UdpBaseDriver"); }

O broadcast_ip(O ipAddr, O netmask) {
    return global("HttpBaseDriver").attr("_getBroadcastIP"_n)(ipAddr, netmask);
}

void Udp_init(O self, O udpPort, O, O, O) {
    self.attr("_udp"_n) = py::none();
    self.attr("_udpport"_n) = udpPort;
    self.attr("_udpTimeout"_n) = 2.3;
    global("EthBaseDriver").attr("__init__"_n)(self);
}

O Udp_close(O self) {
    O sock = self.attr("_udp"_n);
    if (!sock.is_none()) {
        log("debug", "%s: Closing UDP socket %s",
            self.attr("driverName"_n)(), sock.attr("fileno"_n)());
        // Forgotten before it is closed: a Ctrl-C out of the close leaves no
        // closed socket in place.
        self.attr("_udp"_n) = py::none();
        sock.attr("close"_n)();
    }
    O next = super_of(udp_class(), self);
    if (has_attr(next, "close"_n)) next.attr("close"_n)();
    return py::none();
}

O clearBuffer(O self) {
    O sock = self.attr("_udp"_n);
    O socketMod = global("socket");
    O timeoutError = socketMod.attr("timeout"_n);
    O clock = global("time").attr("monotonic"_n);
    sock.attr("settimeout"_n)(kDrainTimeout);
    long count = 0;
    py::set senders;
    double limit = clock().cast<double>() + kDrainLimitSeconds;
    while (clock().cast<double>() < limit) {
        O received;
        try {
            received = sock.attr("recvfrom"_n)(kDatagramSize);
        } catch (py::error_already_set &e) {
            if (!e.matches(timeoutError)) throw;
            break;
        }
        ++count;
        senders.add(received[py::int_(1)][py::int_(0)]);
    }
    if (count > 0)
        log("warning", "%s: clear buffer %s messages received from %s", self.attr("driverName"_n)(),
            count, senders);
    sock.attr("settimeout"_n)(self.attr("_udpTimeout"_n));
    return py::none();
}

O initUdp(O self, O bindPort) {
    ThreadLock hold(self);
    O s = global("socket");
    O sock = s.attr("socket"_n)(s.attr("AF_INET"_n), s.attr("SOCK_DGRAM"_n), s.attr("IPPROTO_UDP"_n));
    try {
        if (has_attr(s, "SO_REUSEPORT"_n))
            sock.attr("setsockopt"_n)(s.attr("SOL_SOCKET"_n), s.attr("SO_REUSEPORT"_n), 1);
        sock.attr("settimeout"_n)(kDrainTimeout);
        sock.attr("bind"_n)(py::make_tuple("", bindPort));
    } catch (...) {
        sock.attr("close"_n)();
        throw;
    }
    O old = self.attr("_udp"_n);
    self.attr("_udp"_n) = sock;
    if (!old.is_none()) old.attr("close"_n)();
    self.attr("_clearBuffer"_n)();
    log("debug", "%s: Using UDP socket %s", self.attr("driverName"_n)(), sock.attr("fileno"_n)());
    return py::none();
}

// ---------------------------------------------------------------------------
// Discovery

struct Target {
    O value;
    bool text;
    bool pending = true;
    O resolved;  // the address a host name was sent to
};

struct Discovery {
    O self, name, logger, sock, options, udpport;
    std::vector<Target> targets;
    bool addrCheck = true;
};

// Whether a reply from `sender` answers one of the targets asked.
bool expected_sender(const Discovery &d, O sender) {
    for (const auto &t : d.targets) {
        if (t.text) {
            if (t.value.equal(sender)) return true;
            if (t.resolved && t.resolved.equal(sender)) return true;
        } else if (O(t.value[py::str("broadcast")])
                       .equal(broadcast_ip(sender, t.value[py::str("netmask")]))) {
            return true;
        }
    }
    return false;
}

// The send pass of one attempt; returns whether anything was sent.
bool send_pass(Discovery &d, O udp, bool &broadcast, bool &kindText) {
    O s = global("socket");
    O SOL = s.attr("SOL_SOCKET"_n), SO_BROADCAST = s.attr("SO_BROADCAST"_n);
    bool sent = false;
    for (auto &t : d.targets) {
        if (!t.pending) continue;
        if (!t.text) {
            kindText = false;
            broadcast = true;
            O dest = t.value[py::str("broadcast")];
            log_to(d.logger, "debug", "%s %s: send discovery broadcast", d.name, dest);
            d.sock.attr("setsockopt"_n)(SOL, SO_BROADCAST, 1);
            try {
                d.sock.attr("sendto"_n)(udp, py::make_tuple(dest, d.udpport));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                d.sock.attr("setsockopt"_n)(SOL, SO_BROADCAST, 0);
                O err = e.value();
                log_to(d.logger, "debug", "%s %s: send discovery broadcast failed: %s (Error %s)",
                       d.name, dest, err.attr("strerror"_n), err);
                continue;
            }
            d.sock.attr("setsockopt"_n)(SOL, SO_BROADCAST, 0);
            sent = true;
        } else {
            kindText = true;
            if (d.addrCheck && !is_true(d.self.attr("isIpAddress"_n)(t.value))) continue;
            log_to(d.logger, "debug", "%s %s: send discovery request", d.name, t.value);
            try {
                d.sock.attr("sendto"_n)(udp, py::make_tuple(t.value, d.udpport));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_to(d.logger, "debug", "%s %s: send discovery failed: %s", d.name, t.value,
                       e.value());
                t.pending = false;
                continue;
            }
            sent = true;
            // A host name (address check off) answers from the address it
            // was resolved to.
            if (!t.resolved && !is_true(d.self.attr("isIpAddress"_n)(t.value))) {
                try {
                    t.resolved = s.attr("gethostbyname"_n)(t.value);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_OSError)) throw;
                }
            }
        }
    }
    return sent;
}

// The receive phase of one discovery attempt: datagrams until the socket's
// time-out passes from the start or the last restart, however many arrive
// meanwhile. The socket keeps its time-out.
class QuietWait {
public:
    explicit QuietWait(O sock) : sock_(std::move(sock)), timeout_(sock_.attr("gettimeout"_n)()) {
        each_ = timeout_.is_none() ? 0 : py::float_(timeout_).cast<double>();
        restart();
    }
    ~QuietWait() {
        if (!shortened_) return;
        try {
            sock_.attr("settimeout"_n)(timeout_);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("restoring the UDP time-out");
        }
    }
    QuietWait(const QuietWait &) = delete;
    QuietWait &operator=(const QuietWait &) = delete;

    void restart() { until_ = steady_seconds() + each_; }

    // The next datagram, or null when the wait is over (a time-out, or any
    // other receive error).
    O receive() {
        if (each_ > 0) {
            double left = until_ - steady_seconds();
            if (left <= 0) return O();
            if (left < each_ || shortened_) {
                sock_.attr("settimeout"_n)(std::min(left, each_));
                shortened_ = true;
            }
        }
        try {
            return sock_.attr("recvfrom"_n)(kDatagramSize);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return O();
        }
    }

private:
    O sock_, timeout_;
    double each_ = 0, until_ = 0;
    bool shortened_ = false;
};

// The hook's (payload, accept) for one datagram; false when the hook failed
// or gave something else than a pair.
bool sort_datagram(Discovery &d, O data, O sender, O &payload, bool &accept) {
    try {
        O ret = d.self.attr("_processDiscoverRet"_n)(data, sender);
        if (!py::isinstance<py::tuple>(ret) && !py::isinstance<py::list>(ret)) return false;
        if (py::len(ret) != 2) return false;
        payload = ret[py::int_(0)];
        accept = is_true(ret[py::int_(1)]);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

O udpDiscover(O self, O udp, O address, O options, O /*match*/) {
    Discovery d;
    d.self = self;
    d.name = self.attr("driverName"_n)();
    O targets;
    if (is_true(address))
        targets = py::isinstance<py::str>(address) ? O(py::make_tuple(address)) : address;
    else
        targets = self.attr("_addresses"_n);
    d.logger = host_logger();
    d.sock = self.attr("_udp"_n);
    d.options = options;
    d.udpport = self.attr("_udpport"_n);
    for (auto t : targets)
        d.targets.push_back(Target{py::reinterpret_borrow<O>(t), py::isinstance<py::str>(t), true, O()});
    d.addrCheck = !is_true(options) || is_true(options.attr("get"_n)("addrCheck", true));

    py::list result, answered;
    O getStat = self.attr("_getStat"_n);
    {
        ThreadLock hold(self);
        O t0 = now();
        bool broadcast = false, kindText = false;
        long retries = O(self.attr("_discoverRetries"_n)).cast<long>();
        for (long attempt = 0; attempt < retries; ++attempt) {
            if (!send_pass(d, udp, broadcast, kindText)) break;

            // The attempt waits one time-out past its send or its last new
            // reply: what else keeps arriving (events, streams, replies not
            // taken) does not hold it, nor the lock, any longer.
            QuietWait quiet(d.sock);
            for (;;) {
                O received = quiet.receive();
                if (!received) break;  // time-out: the attempt is over
                O data = received[py::int_(0)];
                O sender = received[py::int_(1)][py::int_(0)];
                O payload;
                bool accept = false;
                // Whatever is not a reply (an empty datagram, an event or a
                // stream telegram, what the hook cannot sort) is passed
                // over: the attempt still ends by the time-out alone.
                if (!sort_datagram(d, data, sender, payload, accept)) continue;
                if (!accept || payload.is_none() || !is_true(payload)) continue;
                if (!expected_sender(d, sender)) {
                    log_to(d.logger, "debug", "%s %s: discovery reply from a sender not asked (ignoring it)",
                           d.name, sender);
                    continue;
                }

                O values = self.attr("_processDiscoverData"_n)(payload, sender, options);
                if (!is_true(values)) continue;
                if (py::len(values) != 8)
                    driver_error(percent("%s %s: discovery reply decoded to %s values, not 8",
                                         py::make_tuple(d.name, sender, py::len(values))));
                py::tuple v(values);
                O mac = v[0], fw = v[1], vid = v[2], did = v[3], nm = v[4], vendor = v[5],
                  product = v[6], code = v[7];
                if (is_true(answered.attr("__contains__"_n)(sender))) {
                    log_to(d.logger, "debug", "%s discover again: %s, %s %s (%s), fw %s (ignoring it)",
                           d.name, sender, vendor, product, code, fw);
                } else {
                    O record = self.attr("_genMasterBridge"_n)(sender, mac, vid, did, nm, vendor,
                                                             product, code, fw, "unknown");
                    log_to(d.logger, "debug", "%s discover: %s, %s %s (%s), fw %s", d.name, sender,
                           vendor, product, code, fw);
                    result.append(record);
                    answered.append(sender);
                    quiet.restart();
                }

                O elapsed = now() - t0;
                O stat = getStat(sender);
                stat.attr(kindText ? "discoveryAddrDuration" : "discoveryAllDuration")
                    .attr("add"_n)(elapsed);
                stat.attr(kindText ? "discoveryAddrRepeats" : "discoveryAllRepeats")
                    .attr("add"_n)(attempt);

                // One reply answers at most one target.
                for (auto &t : d.targets) {
                    if (!t.pending) continue;
                    kindText = t.text;
                    bool match = t.text ? (t.value.equal(sender) ||
                                           (t.resolved && t.resolved.equal(sender)))
                                        : O(t.value[py::str("broadcast")])
                                              .equal(broadcast_ip(sender,
                                                                  t.value[py::str("netmask")]));
                    if (match) {
                        t.pending = false;
                        break;
                    }
                }
                if (d.targets.size() == 1 && kindText && !d.targets[0].pending) break;
            }
        }
        self.attr("_checkAndStopStreaming"_n)(py::none());
        if (d.targets.size() == 1 && py::len(result) == 1 && !broadcast) return result[0];
    }
    return result;
}

O abstractHook(O, O, O) { raise_ostrel("NotImplementedAbstract"); }
O abstractHook3(O, O, O, O) { raise_ostrel("NotImplementedAbstract"); }

}  // namespace

void define_udp_transport(py::module_ &m) {
    O cls = m.attr("UdpBaseDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "__init__", &Udp_init, A("udpPort"), A("driverPaths") = none, A("options") = none,
        A("portNumbering") = 0);
    def(cls, "close", &Udp_close);
    def(cls, "initUdp", &initUdp, A("bindPort"));
    def(cls, "_udpDiscover", &udpDiscover, A("udp"), A("address") = none, A("options") = none,
        A("match") = none);
    def(cls, "_processDiscoverRet", &abstractHook, A("data"), A("addr"));
    def(cls, "_processDiscoverData", &abstractHook3, A("data"), A("addr"), A("options") = none);
    def(cls, "_clearBuffer", &clearBuffer);
}

}  // namespace brevant::ip_transport
