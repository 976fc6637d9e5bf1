// EthBaseDriver: the host's IPv4 interfaces, from the driver option
// "interfaces" or from the operating system (psutil), each with the broadcast
// address of its network. Discovery by UDP broadcast and by address scan
// takes its networks from `_addresses`.
//
// The list is rebuilt whole and replaced in one assignment, so a discovery
// walking it on another thread sees the old list or the new one, never a
// half-built one.
#include "transport/ip/ip_transport.hpp"

namespace brevant::ip_transport {
namespace {

O broadcast_ip(O ipAddr, O netmask) {
    return global("HttpBaseDriver").attr("_getBroadcastIP"_n)(ipAddr, netmask);
}

O interface_record(O addr, O netmask, O broadcast) {
    py::dict record;
    record["addr"] = addr;
    record["netmask"] = netmask;
    record["broadcast"] = broadcast;
    return record;
}

void Eth_init(O self) { self.attr("_addresses"_n) = py::list(); }

O Eth_exist(O /*searchPaths*/) {
    O inet = global("socket").attr("AF_INET"_n);
    py::list found;
    O table = global("psutil").attr("net_if_addrs"_n)();
    for (auto item : py::list(table.attr("values"_n)())) {
        for (auto entry : py::list(py::reinterpret_borrow<O>(item))) {
            if (!O(entry.attr("family"_n)).equal(inet)) continue;
            O address = entry.attr("address"_n);
            if (address.equal(py::str("127.0.0.1"))) continue;
            O netmask = entry.attr("netmask"_n);
            O broadcast = attr_or(entry, "broadcast"_n, py::none());
            if (!is_true(broadcast)) broadcast = broadcast_ip(address, netmask);
            // The first interface of a network stands for it.
            bool known = false;
            for (auto record : found)
                if (O(record[py::str("broadcast")]).equal(broadcast)) known = true;
            if (!known) found.append(interface_record(address, netmask, broadcast));
        }
    }
    O error = py::len(found) ? O(py::none()) : O(py::str("no network interfaces found or specified"));
    return py::make_tuple(found, py::none(), py::none(), error);
}

void log_records(O logger, const char *fmt, O name, O records) {
    for (auto record : records)
        log_to(logger, "debug", fmt, name, record[py::str("addr")], record[py::str("netmask")]);
}

O Eth_refreshOptions(O self, O options) {
    O logger = host_logger();
    if (options.is_none()) options = py::dict();
    super_of(global("EthBaseDriver"), self).attr("refreshOptions"_n)(options);

    O name = self.attr("driverName"_n)();
    O given = options.attr("get"_n)("interfaces");
    O records = py::list();
    if (is_true(given)) {
        O netmask = options.attr("get"_n)("netmask", "/24");
        if (!py::isinstance<py::list>(given) && !py::isinstance<py::tuple>(given))
            given = py::make_tuple(given);
        for (auto item : given) {
            O entry = py::reinterpret_borrow<O>(item);
            O record;
            if (py::isinstance<py::str>(entry)) {
                record = interface_record(entry, netmask, py::none());
            } else if (py::isinstance(entry, import("collections.abc"_n).attr("Mapping"_n))) {
                // A copy: the caller's options stay as they were given.
                record = builtins().attr("dict"_n)(entry);
            } else {
                driver_error(percent("%s: invalid host interface entry: %r",
                                     py::make_tuple(name, entry)));
            }
            record[py::str("broadcast")] =
                broadcast_ip(record[py::str("addr")], record[py::str("netmask")]);
            records.attr("append"_n)(record);
        }
        if (!records.equal(self.attr("_addresses"_n)))
            log_records(logger, "%s: using host interface: %s, netmask %s", name, records);
    } else {
        records = self.attr("exist"_n)()[py::int_(0)];
        if (!py::len(records))
            driver_error(text(name) + py::str(": failed to get interfaces (not connected to network)"));
        if (!records.equal(self.attr("_addresses"_n)))
            log_records(logger, "%s: host interface found: %s, netmask %s", name, records);
    }
    self.attr("_addresses"_n) = records;
    return py::none();
}

O getBroadcastIP(O ipAddr, O netmask) {
    O mask = py::isinstance<py::str>(netmask) ? netmask : O(text(netmask));
    std::string m = mask.cast<std::string>();
    if (!m.empty() && m[0] != '/') m = "/" + m;
    O network = global("ipaddress").attr("IPv4Network"_n)(text(ipAddr) + py::str(m),
                                                         "strict"_a = false);
    return text(network.attr("broadcast_address"_n));
}

}  // namespace

void define_eth_interfaces(py::module_ &m) {
    O eth = m.attr("EthBaseDriver"_n);
    auto A = [](const char *name) { return py::arg(name); };
    def(eth, "__init__", &Eth_init);
    def_static(eth, "exist", &Eth_exist, A("searchPaths") = py::none());
    def(eth, "refreshOptions", &Eth_refreshOptions, A("options"));
    def_static(m.attr("HttpBaseDriver"_n), "_getBroadcastIP", &getBroadcastIP, A("ipAddr"),
               A("netmask"));
}

}  // namespace brevant::ip_transport
