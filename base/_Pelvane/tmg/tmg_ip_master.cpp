// TmgIpMasterDriver: one TMG master over Ethernet. It owns no socket: every
// telegram goes through its base driver with the master's address. Here are
// the life cycle (connect telegram, keep-alive refresh, disconnect
// telegram), the forwarding exchanges on which the inherited TMG protocol
// runs, events, the stream buffer, data storage and the command set.
#include "tmg/tmg_ip.hpp"

#include "master_life.hpp"

#include <chrono>
#include <ctime>

namespace brevant::tmg_ip {
namespace {

// A connection idle this long is renewed before the next exchange.
constexpr double kRefreshSeconds = 60.0;
// Stream telegrams of other masters that one stream read sorts out at most.
constexpr int kForeignTelegrams = 1024;

O base_of(O self) { return self.attr("baseDrv"_n); }
O address_of(O self) { return self.attr("address"_n); }
O master_core() { return tmg::base_global("IoddMasterDriver"); }

// ---------------------------------------------------------------------------
// Life cycle

void init(O self, O baseDrv, O address, O options, O connect) {
    global("TmgMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect, 0);
    global("IpMasterDriver").attr("__init__"_n)(self, baseDrv, address, options, connect);
    baseDrv.attr("lastConnTime"_n)[address_of(self)] = now();
    if (py::type::of(self).is(global("TmgIpMasterDriver"))) {
        self.attr("webVersion"_n) = 2.0;
        self.attr("commands"_n) = global("TmgIpMasterDriver").attr("TmgIpMasterCommands"_n)(self);
    }
    master_life::construct(self, options, connect);
}

O sendConnectCmd(O self) {
    std::string tlg("\x1A\x00\x02\x99\x00\xFF", 6);
    tlg += std::string(py::bytes(global("TmgIpBaseDriver").attr("_dtool"_n)));
    tlg.push_back('\0');
    py::tuple r(base_of(self).attr("_processTMG"_n)(address_of(self), py::bytes(tlg),
                                                   self.attr("_getStat"_n)(-1), "raiseErr"_a = false));
    bool accepted = false;
    if (!r[0].is_none()) {
        py::bytes data(r[0]);
        accepted = byte_at(data, 0) == 0;
    }
    if (accepted) {
        LockHold hold(self.attr("_commThreadLock"_n));
        base_of(self).attr("lastConnTime"_n)[address_of(self)] = now();
    }
    return py::bool_(accepted);
}

O checkRefreshConnection(O self) {
    O last = call_method(base_of(self).attr("lastConnTime"_n), "get"_n, address_of(self), 0.0);
    double age = now().cast<double>() - last.cast<double>();
    if (age >= kRefreshSeconds) {
        log("debug", "TMG-IP: %s: sending connection refresh (%.1f s)",
            address_of(self), age);
        self.attr("_sendConnectCmd"_n)();
    }
    return py::none();
}

// The TMG-IP master's own steps of the master life cycle: the base driver
// holds the one UDP socket; the link is a connect telegram, and a
// disconnect telegram ends it.
void open(O self, O) {
    base_of(self).attr("_readBuffer"_n).attr("pop"_n)(address_of(self), py::none());
    if (!is_true(self.attr("_sendConnectCmd"_n)())) raise_ostrel("DriverException", "Failed to connect");
    self.attr("_sessionOpen"_n) = true;
}

// The master accepted a connect telegram and has not been sent the
// disconnect telegram since: whatever cut the teardown short, the next
// disconnect still ends the session.
bool session_open(O self) { return is_true(attr_or(self, "_sessionOpen"_n, py::bool_(false))); }

void identify(O self, O) {
    master_life::identify_by_master_info(self, py::str("Balluff master not found at "));
}

void release(O self) {
    ThreadLock hold(self);
    base_of(self).attr("_pdStreamBuffer"_n).attr("pop"_n)(address_of(self), py::none());
}

// Sent for every session the master accepted, however its teardown went;
// the session counts as ended once the telegram was tried (a master that
// does not answer it has ended it all the same), not when a Ctrl-C cut the
// try short.
void send_disconnect(O self, bool) {
    if (!session_open(self)) return;
    try {
        base_of(self).attr("_processTMG"_n)(address_of(self), py::bytes("\x05\x00\x02\x9A\x00", 5),
                                          self.attr("_getStat"_n)(-1), "raiseErr"_a = false);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log("debug", "TMG-IP: failed to disconnect (error %s)", e.value());
    }
    self.attr("_sessionOpen"_n) = false;
}

// A connect that fails after the master accepted it ends the session too.
void end_session(O self) { send_disconnect(self, false); }

const master_life::MasterSteps kSteps{.now = &now,
                                      .open = &open,
                                      .identify = &identify,
                                      .read_port_modes = true,
                                      .close = &end_session,
                                      .release = &release,
                                      .after_disconnect = &send_disconnect,
                                      .session_open = &session_open};

O activatePorts(O self, O ports, O options, O noLock) {
    return self.attr("_activatePortsEx"_n)(ports, options, "auto", noLock);
}

O repr(O self) {
    return master_life::text_form(self, !master_life::lock_held(self), &master_life::mode_text);
}

// ---------------------------------------------------------------------------
// Exchanges, identity, events

O processTMG(O self, O data, O stat, O confCode, O wait, O raiseErr, O errStr, O iodd, O /*retPort*/,
             O noLock) {
    // A caller that holds the request lock (noLock) cannot have the refresh
    // take it again: the refresh then waits for the next locked exchange.
    if (!is_true(noLock)) tmg::call_own<&checkRefreshConnection>(self, "_checkRefreshConnection"_n);
    return tmg::call_own<&base_processTMG>(base_of(self), "_processTMG"_n, address_of(self), data,
                                           stat, confCode, wait, raiseErr, errStr, iodd,
                                           py::bool_(true), noLock);
}

O processTMGmsg(O, O ret, O confCode, O) {
    return global("TmgIpBaseDriver").attr("_processTMGmsg"_n)(ret, confCode, true);
}

// The telegram of this master, as the protocol core reads it. While a stream
// is read, the socket hands over stream telegrams of every master: those of
// other masters go to their own queue (or are noted as stray streams).
O recvTMG(O self, O stat, O readStream) {
    O base = base_of(self);
    O address = address_of(self);
    for (int foreign = 0; foreign < kForeignTelegrams; ++foreign) {
        py::tuple pair(base.attr("_recvTMG"_n)(address, stat, readStream));
        O telegram = pair[0], sender = pair[1];
        if (!is_true(readStream) || tmg::eq(sender, address)) return telegram;
        file_stream(base, sender, py::bytes(telegram));
    }
    raise_ostrel("DriverException", py::str("TMG-IP ") + py::str(address) +
                                        py::str(": no telegram of this master among the stream of others"));
}

O sendTMGdata(O self, O data, O wait) {
    return base_of(self).attr("_sendTMGdata"_n)(address_of(self), data, wait);
}

// A data-storage read runs its base driver's exchange steps.
const tmg::run_steps kRunSteps{
    .serves = [](const O &self) { return tmg::bound_from(self.attr("_recvTMG"_n), self, &recvTMG); },
    .settle = [](const O &self, tmg::telegram_head asked) {
        run_settle(base_of(self), address_of(self), asked);
    },
    .receive = [](const O &self, const O &stat, double &until) {
        return run_receive(base_of(self), address_of(self), stat, until);
    },
    .not_the_answer = [](const O &self, tmg::telegram_head asked, const O &reply,
                         tmg::exchange_end &end) {
        return run_not_the_answer(base_of(self), address_of(self), asked, reply, end);
    },
    .note_dues = [](const O &self, tmg::telegram_head asked, tmg::exchange_end &end) {
        run_note_dues(base_of(self), address_of(self), asked, end);
    }};

O connected(O self) { return py::bool_(is_true(self.attr("_connected"_n))); }

O getMasterInfo(O self) {
    O info = base_of(self).attr("getMasterInfo"_n)(address_of(self), self.attr("_getStat"_n)(-1));
    self.attr("_masterInfo"_n) = info;
    return info;
}

O readEvent(O self, O port, O /*timeout*/) {
    py::tuple pair(base_of(self).attr("readEvent"_n)(address_of(self), port));
    return self.attr("_processDioEvent"_n)(pair[0], pair[1]);
}

O getStatusEventAvailable(O self, O port) {
    return base_of(self).attr("getStatusEventAvailable"_n)(address_of(self), port, self.attr("numPorts"_n));
}

// The counter is changed in one step under the GIL: no Python code runs
// between its read and its write, so no change is lost.
void step_event_check(O self, long delta) {
    O b = base_of(self);
    b.attr("_eventCheckDisabled"_n) = py::int_(b.attr("_eventCheckDisabled"_n)) + py::int_(delta);
}
O disableEventChecking(O self) { step_event_check(self, 1); return py::none(); }
O enableEventChecking(O self) { step_event_check(self, -1); return py::none(); }

// ---------------------------------------------------------------------------
// Stream buffer and data storage

O clearStreamBuffer(O self) {
    base_of(self).attr("_pdStreamBuffer"_n)[address_of(self)] = import("queue"_n).attr("Queue"_n)();
    return py::none();
}

O getStreamBuffer(O self) { return base_of(self).attr("_pdStreamBuffer"_n)[address_of(self)]; }

O streamStopCmd(O self) {
    base_of(self).attr("_streamProcessDataStopCmd"_n)(address_of(self), self.attr("_pdPort"_n));
    return py::none();
}

O hasData(O self) {
    O q = self.attr("getStreamBuffer"_n)();
    if (!is_true(q.attr("empty"_n)())) {
        O item = q.attr("get_nowait"_n)();
        return py::make_tuple(py::len(item), item);
    }
    O b = base_of(self);
    O sock = b.attr("_udp"_n);
    sock.attr("settimeout"_n)(0.0);
    O item;
    try {
        item = self.attr("_recvTMG"_n)(self.attr("_getStat"_n)(self.attr("_pdPort"_n)), "readStream"_a = true);
    } catch (py::error_already_set &e) {
        sock.attr("settimeout"_n)(b.attr("_udpTimeout"_n));
        if (!e.matches(PyExc_BlockingIOError)) throw;
        return py::make_tuple(0, py::str(""));
    }
    sock.attr("settimeout"_n)(b.attr("_udpTimeout"_n));
    return py::make_tuple(py::len(item), item);
}

// Runs `body` with the request lock held and event polling paused.
template <typename F>
void paused_transfer(O self, F &&body) {
    LockHold hold(self.attr("_commThreadLock"_n));
    self.attr("disableEventChecking"_n)();
    try {
        body();
    } catch (...) {
        self.attr("enableEventChecking"_n)();
        throw;
    }
    self.attr("enableEventChecking"_n)();
}

O getDataStorage(O self, O port, O iodd) {
    O result;
    paused_transfer(self, [&] { result = self.attr("_readDataStorage"_n)(port, iodd); });
    py::tuple r(result);
    return global("TmgMasterDriver").attr("_processDataStorageData"_n)(r[0], r[1]);
}

O setDataStorage(O self, O port, O vid, O did, O chksum, O indexList, O dsdata, O ds0, O iodd) {
    O image = global("TmgMasterDriver").attr("_genDataStorageData"_n)(vid, did, chksum, indexList, dsdata, ds0);
    paused_transfer(self, [&] { self.attr("_writeDataStorage"_n)(port, image, iodd); });
    return py::none();
}

O setDataStorageChunk(O self, O port, O cnt, O data, O stat, O iodd) {
    O tlg = global("TmgMasterDriver").attr("_genDataStorageChunk"_n)(port, cnt, data);
    py::tuple r(self.attr("_processTMG"_n)(tlg, stat, "iodd"_a = iodd, "noLock"_a = true));
    return r[0];
}

// ---------------------------------------------------------------------------
// Commands

void Commands_init(O self, O master) {
    master_core().attr("IpMasterCommands"_n).attr("__init__"_n)(self, master);
    self.attr("_stat"_n) = self.attr("_master"_n).attr("_getStat"_n)(-1);
}

O setRTC(O self) {
    O master = self.attr("_master"_n);
    // Seconds since 1970 in UTC, the time base in which the clock is read
    // back (getRTC), so that both name the same instant.
    py::int_ seconds(import("builtins"_n).attr("int"_n)(global("time").attr("time"_n)()));
    long long bits = seconds.attr("bit_length"_n)().cast<long long>();
    long long n = (bits + 7) / 8;
    bool little = master.attr("webVersion"_n).cast<double>() < 2.0;
    py::bytes value(seconds.attr("to_bytes"_n)(n, little ? "little" : "big"));
    std::string tlg("\x09\x00\x02\xB5\x00", 5);
    tlg += std::string(value);
    // A reply that does not confirm the setting is an error, not a success.
    master.attr("baseDrv"_n).attr("_processTMG"_n)(master.attr("address"_n), py::bytes(tlg), self.attr("_stat"_n));
    return py::none();
}

O factoryReset(O self, O password) {
    O master = self.attr("_master"_n);
    // The confirmation word is a setting of the base driver (option
    // "factoryResetPassword"); it is compared, never logged.
    O word = attr_or(master.attr("baseDrv"_n), "_factoryResetPassword", py::str("vimbo"));
    if (!py::isinstance<py::str>(password) || !tmg::eq(password, word))
        raise_ostrel("DriverException", "Invalid factory reset password");
    py::str macText(master.attr("_masterInfo"_n)[py::str("MAC Address")]);
    py::bytes mac(import("builtins"_n).attr("bytes"_n).attr("fromhex"_n)(macText.attr("replace"_n)(":", "")));
    if (py::len(mac) != 6)
        raise(import("builtins"_n).attr("ValueError"_n), py::str("MAC address is not six bytes: ") + macText);
    std::string tlg("\x32\x00\x02\x9D", 4);
    tlg += std::string(py::bytes(global("TmgIpBaseDriver").attr("_discovery"_n)));
    tlg += std::string(mac);
    tlg.push_back('\0');
    master.attr("baseDrv"_n).attr("_sendTMG"_n)(master.attr("address"_n), py::bytes(tlg), self.attr("_stat"_n));
    return py::none();
}

}  // namespace

void bind_tmg_ip_master(py::handle cls) {
    using A = py::arg;
    O none = py::none();
    def(cls, "__init__", &init, A("baseDrv"), A("address"), A("options") = none, A("connect") = false);
    master_life::bind<kSteps>(cls);
    def(cls, "connected", &connected);
    def(cls, "getMasterInfo", &getMasterInfo);
    def(cls, "getDataStorage", &getDataStorage, A("port"), A("iodd") = none);
    def(cls, "setDataStorage", &setDataStorage, A("port"), A("vid"), A("did"), A("chksum"),
        A("indexList"), A("dsdata"), A("ds0"), A("iodd") = none);
    def(cls, "readEvent", &readEvent, A("port") = none, A("timeout") = 0);
    def(cls, "getStatusEventAvailable", &getStatusEventAvailable, A("port") = none);
    def(cls, "disableEventChecking", &disableEventChecking);
    def(cls, "enableEventChecking", &enableEventChecking);
    def(cls, "streamProcessDataStopCmd", &streamStopCmd);
    def(cls, "clearStreamBuffer", &clearStreamBuffer);
    def(cls, "getStreamBuffer", &getStreamBuffer);
    def(cls, "_activatePorts", &activatePorts, A("ports") = none, A("options") = none, A("noLock") = false);
    def(cls, "_setDataStorageChunk", &setDataStorageChunk, A("port"), A("cnt"), A("data"), A("stat"),
        A("iodd") = none);
    def(cls, "_hasData", &hasData);
    def(cls, "_checkRefreshConnection", &checkRefreshConnection);
    def(cls, "_sendConnectCmd", &sendConnectCmd);
    def(cls, "_processTMGmsg", &processTMGmsg, A("ret"), A("confCode"), A("retPort") = none);
    def(cls, "_processTMG", &processTMG, A("data"), A("stat"), A("confCode") = none, A("wait") = 0.001,
        A("raiseErr") = true, A("errStr") = none, A("iodd") = none, A("retPort") = none,
        A("noLock") = false);
    def(cls, "_sendTMGdata", &sendTMGdata, A("data"), A("wait") = 0);
    def(cls, "_recvTMG", &recvTMG, A("stat"), A("readStream") = false);
    def(cls, "__repr__", &repr);
    tmg::add_own_exchange(&processTMG);
    tmg::add_run_steps(&kRunSteps);

    O commands = cls.attr("TmgIpMasterCommands"_n);
    def(commands, "__init__", &Commands_init, A("master"));
    def(commands, "factoryReset", &factoryReset, A("password"));
    def(commands, "setRTC", &setRTC);
}

}  // namespace brevant::tmg_ip
