// HttpBaseDriver.discover: finds the masters of an HTTP family at given
// addresses, or by scanning the networks of the host's interfaces: a ping
// scan that asks every live address for its master information, or a MAC
// scan that asks only the live addresses whose MAC address begins with the
// family's prefix.
//
// Scan workers are plain threads under a bounded semaphore. A worker that
// outlives its wait may still write; the scan hands out a copy of its result,
// so nobody reads the dictionary the late worker writes into. A scan that is
// interrupted or fails stops its workers before its error goes on: each one
// finishes the probe at hand and starts no other.
#include "transport/ip/ip_transport.hpp"

#include <chrono>

namespace brevant::ip_transport {
namespace {

constexpr double kWorkerJoinSeconds = 10.0;
constexpr long kMaxScanAddresses = 512;
constexpr long kHttpScanVendorId = 310;  // reported when a master gives no vendor ID

const char *const kPingHelp =
    "https://github.com/ValentinBELYN/icmplib/blob/main/docs/6-use-icmplib-without-privileges.md";

O http_class() { return global("HttpBaseDriver"); }

// urllib3's errors of a master that cannot be reached at all: such an address
// is not probed again within the same discovery.
O unreachable_errors() {
    O ex = global("urllib3").attr("exceptions"_n);
    return py::make_tuple(ex.attr("MaxRetryError"_n), ex.attr("ConnectTimeoutError"_n));
}

// One of those, raised as it is or carried by a family's CommException.
bool unreachable(const py::error_already_set &e) { return is_or_carries(e, unreachable_errors()); }

O ping(O addr) {
    return global("icmplib").attr("ping"_n)(addr, "count"_a = 1, "timeout"_a = 0.5,
                                          "privileged"_a = false);
}

O permission_error() {
    return attr_or(global("icmplib"), "SocketPermissionError",
                       import("icmplib"_n).attr("SocketPermissionError"_n));
}

// The permits of one scan. Every worker of the scan shares them, and its
// arguments are fixed, so the scan's stop flag rides on them.
O new_permits(O maxNumParallel) {
    O threading = global("threading");
    O sema = threading.attr("BoundedSemaphore"_n)(maxNumParallel);
    sema.attr("_scanStop"_n) = threading.attr("Event"_n)();
    return sema;
}

bool is_set(O event) { return !event.is_none() && is_true(event.attr("is_set"_n)()); }

// Whether the worker's scan was stopped, or its driver closed (a worker of
// the MAC scan has no driver), before it starts a probe.
bool stopped(O sema, O driver = O()) {
    if (is_set(attr_or(sema, "_scanStop"_n, py::none()))) return true;
    return driver && is_set(attr_or(driver, "_discoveryStop"_n, py::none()));
}

// Take a permit of the semaphore for the scope of a worker.
class Permit {
public:
    explicit Permit(O sema) : sema_(std::move(sema)) { sema_.attr("acquire"_n)(); }
    ~Permit() {
        try {
            sema_.attr("release"_n)();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing a discovery permit");
        }
    }
    Permit(const Permit &) = delete;
    Permit &operator=(const Permit &) = delete;

private:
    O sema_;
};

// Runs a scan worker in its thread. A failed probe means "not answering" for
// that address; it is logged at debug level instead of a traceback per
// address (a scan without ICMP permission would print hundreds).
void run_worker(O worker, py::args args) {
    try {
        worker(*args);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log("debug", "Discovery probe of %s failed: %s",
            args[0], e.value());
    }
}

// Starts a worker, listed in `workers` (and `also`, unless None) first: a
// start cut short by an interrupt may have launched the thread already.
void start_worker(O worker, py::tuple args, py::list workers, O also = py::none()) {
    O runner = py::cpp_function(&run_worker);
    py::list call;
    call.append(worker);
    for (auto a : args) call.append(a);
    O thread = new_thread(runner, py::tuple(call));
    workers.append(thread);
    if (!also.is_none()) also.attr("append"_n)(thread);
    thread.attr("start"_n)();
}

// Waits for a worker until `deadline`. A worker whose start was cut short is
// among the process's threads before it counts as started: it is waited for
// once it does; one that never got going is not. The wait is for real
// threads, so it keeps real time whatever clock the module reads.
using Steady = std::chrono::steady_clock;

void await_worker(O worker, Steady::time_point deadline) {
    for (;;) {
        double left = std::chrono::duration<double>(deadline - Steady::now()).count();
        if (left <= 0) return;
        try {
            worker.attr("join"_n)(left);
            return;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
        O threading = global("threading");
        if (!is_true(threading.attr("enumerate"_n)().attr("__contains__"_n)(worker))) return;
        import("time"_n).attr("sleep"_n)(0.001);
    }
}

// Ends a scan that is interrupted or fails: its workers start no new probe,
// and those still at one get a bounded time to finish it before the error
// leaves the scan.
void stop_scan(O sema, py::list workers) {
    sema.attr("_scanStop"_n).attr("set"_n)();
    auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                        std::chrono::duration<double>(kWorkerJoinSeconds));
    for (auto worker : workers) await_worker(py::reinterpret_borrow<O>(worker), deadline);
}

py::dict join_and_copy(py::list workers, O results) {
    for (auto worker : workers) worker.attr("join"_n)(kWorkerJoinSeconds);
    return py::dict(results.attr("copy"_n)());
}

O as_network(O ipaddrs) {
    if (py::isinstance<py::str>(ipaddrs))
        return global("ipaddress").attr("IPv4Network"_n)(ipaddrs, "strict"_a = false);
    return ipaddrs;
}

// ---------------------------------------------------------------------------
// Ping scan

O pingThreadId(O self, O addr, O infos, O blacklist, O sema) {
    Permit permit(sema);
    if (stopped(sema, self)) return py::none();
    O host_state;
    try {
        host_state = ping(addr);
    } catch (py::error_already_set &e) {
        if (!e.matches(permission_error())) throw;
        pelvanebase::raise_in_context(
            ostrel().attr("DriverException"_n),
            py::str("No permission to send ping ICMP packets. For fixing this, see ") +
                py::str(kPingHelp),
            e);
    }
    if (!is_true(host_state.attr("is_alive"_n)) || stopped(sema, self)) return py::none();
    try {
        infos[addr] = self.attr("getMasterInfo"_n)(addr, py::none());
    } catch (py::error_already_set &e) {
        if (unreachable(e))
            blacklist.attr("append"_n)(addr);
        else if (!e.matches(PyExc_Exception))
            throw;
    }
    return py::none();
}

O checkPing(O self, O ipaddrs, O blacklist, O maxNumParallel) {
    if (blacklist.is_none()) blacklist = py::list();
    py::dict infos;
    O sema = new_permits(maxNumParallel);
    py::list workers;
    O own = attr_or(self, "_discoveryWorkers"_n, py::none());
    if (!own.is_none()) {
        // Forget workers of earlier scans that have ended.
        py::list alive;
        for (auto w : own)
            if (is_true(w.attr("is_alive"_n)())) alive.append(w);
        self.attr("_discoveryWorkers"_n) = alive;
        own = alive;
    }
    try {
        O worker = self.attr("_pingThreadId"_n);
        for (auto ip : as_network(ipaddrs)) {
            O addr = text(ip);
            if (is_true(blacklist) && is_true(blacklist.attr("__contains__"_n)(addr))) continue;
            if (is_true(self.attr("_firstPing"_n))) {
                // The first probe of the driver's life runs here, so that a
                // missing ICMP permission reaches the caller.
                worker(addr, infos, blacklist, sema);
                self.attr("_firstPing"_n) = false;
            } else {
                start_worker(worker, py::make_tuple(addr, infos, blacklist, sema), workers, own);
            }
        }
        return join_and_copy(workers, infos);
    } catch (...) {
        stop_scan(sema, workers);
        throw;
    }
}

// ---------------------------------------------------------------------------
// MAC scan

O getMac(O addr) {
    O mac = global("getmac").attr("get_mac_address"_n)("ip"_a = addr);
    if (!is_true(mac) || mac.equal(py::str("00:00:00:00:00:00"))) return py::none();
    return mac;
}

O macThreadId(O addr, O macs, O sema) {
    Permit permit(sema);
    if (stopped(sema)) return py::none();
    if (!is_true(ping(addr).attr("is_alive"_n)) || stopped(sema)) return py::none();
    O mac = http_class().attr("_getMac"_n)(addr);
    if (!mac.is_none()) macs[addr] = mac;
    return py::none();
}

O checkMacs(O ipaddr, O rng, O blacklist, O maxNumParallel) {
    O base = py::isinstance<py::str>(ipaddr) ? O(global("ipaddress").attr("IPv4Address"_n)(ipaddr))
                                             : ipaddr;
    py::dict macs;
    O sema = new_permits(maxNumParallel);
    py::list workers;
    try {
        O worker = http_class().attr("_macThreadId"_n);
        for (auto offset : rng) {
            O addr = text(base + py::reinterpret_borrow<O>(offset));
            if (is_true(blacklist) && is_true(blacklist.attr("__contains__"_n)(addr))) continue;
            start_worker(worker, py::make_tuple(addr, macs, sema), workers);
        }
        return join_and_copy(workers, macs);
    } catch (...) {
        stop_scan(sema, workers);
        throw;
    }
}

// ---------------------------------------------------------------------------
// discover

struct Scan {
    O self, logger, name, blacklist, t0;
};

// The records of one candidate entry's master information, with their
// statistics.
void make_records(Scan &scan, O infos, bool textEntry, long attempt, py::list &records) {
    for (auto item : py::list(infos.attr("items"_n)())) {
        O addr = item[py::int_(0)], info = item[py::int_(1)];
        O vendor = info[py::str("Vendor Name")];
        O product = info[py::str("Product Name")];
        O firmware = info[py::str("Firmware Version")];
        O serial = info[py::str("Serial Number")];
        // What the master says about its vendor and product code is kept;
        // only a master that does not say gets the scan's defaults.
        O vendorId = info.attr("get"_n)("Vendor ID");
        if (vendorId.is_none()) vendorId = py::int_(kHttpScanVendorId);
        O code = info.attr("get"_n)("Product Code");
        if (!is_true(code)) code = product;
        O record = scan.self.attr("_genMasterBridge"_n)(addr, py::none(), vendorId, 0, py::none(),
                                                       vendor, product, code, firmware, serial);
        log_to(scan.logger, "debug", "%s discover: %s, %s %s (%s), fw %s", scan.name, addr, vendor,
               product, code, firmware);
        records.append(record);
        O stat = scan.self.attr("_getStat"_n)(addr);
        O elapsed = now() - scan.t0;
        stat.attr(textEntry ? "discoveryAddrDuration" : "discoveryAllDuration").attr("add"_n)(elapsed);
        stat.attr(textEntry ? "discoveryAddrRepeats" : "discoveryAllRepeats").attr("add"_n)(attempt);
    }
}

// One attempt at an interface record; false ends the entry's attempts.
bool scan_interface(Scan &scan, O entry, O macStart, O &infos) {
    O self = scan.self;
    O netmask = entry[py::str("netmask")];
    O textMask = text(netmask);
    O spec = text(entry[py::str("addr")]) +
             (is_true(textMask.attr("startswith"_n)("/")) ? py::str("") : py::str("/")) + textMask;
    O net = global("ipaddress").attr("IPv4Network"_n)(spec, "strict"_a = false);
    O count = net.attr("num_addresses"_n);
    if (count.cast<long>() > kMaxScanAddresses) {
        log_to(scan.logger, "debug", "%s %s: discard scanning (too much addresses: %s)", scan.name,
               net.attr("broadcast_address"_n), count);
        return false;
    }
    log_to(scan.logger, "debug", "%s %s: scanning %s IPs", scan.name,
           net.attr("broadcast_address"_n), count);
    O parallel = self.attr("_maxNumParallelDiscoveries"_n);
    if (!is_true(macStart)) {
        infos = self.attr("_checkPing"_n)(net, scan.blacklist, parallel);
        return true;
    }
    O range = builtins().attr("range"_n)(1, count - py::int_(1));
    O macs = self.attr("_checkMacs"_n)(net.attr("network_address"_n), range, scan.blacklist, parallel);
    if (!is_true(macs)) return false;
    for (auto item : py::list(macs.attr("items"_n)())) {
        O addr = item[py::int_(0)], mac = item[py::int_(1)];
        if (!is_true(text(mac).attr("startswith"_n)(macStart))) continue;
        // A master that another family has identified is not ours to ask.
        if (is_true(self.attr("_hasMasterIp"_n)(addr, scan.name))) continue;
        try {
            infos[addr] = self.attr("getMasterInfo"_n)(addr, py::none());
        } catch (py::error_already_set &e) {
            if (unreachable(e))
                scan.blacklist.attr("append"_n)(addr);
            else if (!e.matches(PyExc_Exception))
                throw;
        }
    }
    return true;
}

O discover(O self, O address, O options, O /*match*/, O macStart) {
    O candidates;
    if (!is_true(address))
        candidates = self.attr("_addresses"_n);
    else if (py::isinstance<py::str>(address))
        candidates = py::make_tuple(address);
    else
        candidates = address;
    candidates = py::list(candidates);

    Scan scan{self, host_logger(), self.attr("driverName"_n)(), py::list(), py::none()};
    bool addrCheck = !is_true(options) || is_true(options.attr("get"_n)("addrCheck", true));
    py::list result;
    {
        ThreadLock hold(self);
        scan.t0 = now();
        long retries = O(self.attr("_discoverRetries"_n)).cast<long>();
        for (auto item : candidates) {
            O entry = py::reinterpret_borrow<O>(item);
            bool textEntry = py::isinstance<py::str>(entry);
            py::list records;
            O infos = py::dict();
            for (long attempt = 0; attempt < retries; ++attempt) {
                if (textEntry) {
                    if (addrCheck && !is_true(self.attr("isIpAddress"_n)(entry))) break;
                    try {
                        infos[entry] = self.attr("getMasterInfo"_n)(entry, py::none());
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        break;
                    }
                } else if (!scan_interface(scan, entry, macStart, infos)) {
                    break;
                }
                make_records(scan, infos, textEntry, attempt, records);
                if (py::len(records)) break;
            }
            for (auto r : records) result.append(r);
        }
    }
    if (py::len(candidates) == 1 && py::isinstance<py::str>(candidates[py::int_(0)]) &&
        py::len(result) == 1)
        return result[0];
    return result;
}

}  // namespace

void define_http_discovery(py::module_ &m) {
    O cls = m.attr("HttpBaseDriver"_n);
    O none = py::none();
    auto A = [](const char *name) { return py::arg(name); };
    def(cls, "discover", &discover, A("address") = none, A("options") = none, A("match") = none,
        A("macStart") = none);
    def(cls, "_checkPing", &checkPing, A("ipaddrs"), A("blacklist") = none,
        A("maxNumParallel") = 32);
    def(cls, "_pingThreadId", &pingThreadId, A("addr"), A("infos"), A("blacklist"), A("sema"));
    def_static(cls, "_checkMacs", &checkMacs, A("ipaddr"), A("rng"), A("blacklist") = none,
               A("maxNumParallel") = 32);
    def_static(cls, "_macThreadId", &macThreadId, A("addr"), A("macs"), A("sema"));
    def_static(cls, "_getMac", &getMac, A("addr"));
}

}  // namespace brevant::ip_transport
