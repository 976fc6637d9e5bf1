// Moving statistics (Stat and its three kinds) and the base of the statistics
// groups. The samples stay Python numbers: durations arrive as floats in
// seconds, repeats as integers, and the report formats them with the
// statistic's own scale and template.
#include "statistics.hpp"

namespace brevant::ostrel_mod {
namespace stats {

namespace {

// The starting bounds; they are what a statistic shows before its first sample.
constexpr double kStartMin = 1000000.0;
constexpr double kStartMax = -1000000.0;

py::object super_of(const char *cls, py::handle self) {
    return import("builtins"_n).attr("super"_n)(name(cls), self);
}

// ---------------------------------------------------------------------------
// Stat

void Stat_init(py::object self, py::object scale, py::object strformat, py::object histSize) {
    self.attr("count"_n) = 0;
    self.attr("min"_n) = kStartMin;
    self.attr("max"_n) = kStartMax;
    self.attr("_sum"_n) = 0;
    self.attr("scale"_n) = scale;
    self.attr("format"_n) = strformat;
    self.attr("hist"_n) = is_true(histSize) ? name("deque")("maxlen"_a = histSize) : py::none();
}

void Stat_add(py::object self, py::object value) {
    // Everything that can fail is worked out before the first attribute is
    // stored, so a value that cannot be summed or compared leaves the
    // statistic as it was.
    py::object count = self.attr("count"_n);
    py::object newCount = count + py::int_(1);
    py::object newSum = py::object(self.attr("_sum"_n)) + value;
    py::object lo = self.attr("min"_n), hi = self.attr("max"_n);
    if (!is_true(count)) {
        // The first sample is both bounds, whatever its size.
        lo = value;
        hi = value;
    } else {
        if (value < lo) lo = value;
        if (value > hi) hi = value;
    }
    self.attr("count"_n) = newCount;
    self.attr("_sum"_n) = newSum;
    self.attr("min"_n) = lo;
    self.attr("max"_n) = hi;
    py::object hist = self.attr("hist"_n);
    if (!hist.is_none()) hist.attr("append"_n)(value);
}

py::object Stat_getStat(py::object self) {
    py::object count = self.attr("count"_n);
    if (count.equal(py::int_(0))) return py::none();
    py::object scale = self.attr("scale"_n), format = self.attr("format"_n);
    py::object lo = self.attr("min"_n), hi = self.attr("max"_n);
    py::dict d;
    d["count"] = count;
    d["min"] = percent(format, lo * scale);
    d["max"] = percent(format, hi * scale);
    if (lo.not_equal(hi)) {
        d["mean"] = percent(format, py::object(self.attr("mean"_n)) * scale);
        py::object hist = self.attr("hist"_n);
        if (!hist.is_none() && py::len(hist) > 0) {
            py::list h;
            for (auto v : py::list(hist)) h.append(percent(format, v * scale));
            d["hist"] = h;
        }
    }
    return d;
}

void Stat_clear(py::object self) {
    self.attr("count"_n) = 0;
    self.attr("min"_n) = kStartMin;
    self.attr("max"_n) = kStartMax;
    self.attr("_sum"_n) = 0;
    py::object hist = self.attr("hist"_n);
    if (!hist.is_none() && py::len(hist) > 0) hist.attr("clear"_n)();
}

py::object Stat_mean(py::object self) { return py::object(self.attr("_sum"_n)) / py::object(self.attr("count"_n)); }

py::object Stat_repr(py::object self) { return json_text(self.attr("getStat"_n)()); }

// ---------------------------------------------------------------------------
// StatMs, StatSec

void StatMs_init(py::object self, py::object histSize) {
    super_of("StatMs", self).attr("__init__"_n)(1000, "%.3f ms", histSize);
}

void StatSec_init(py::object self, py::object histSize) {
    super_of("StatSec", self).attr("__init__"_n)(1, "%.3f s", histSize);
}

// ---------------------------------------------------------------------------
// StatMerge

void StatMerge_init(py::object self, py::object stats) {
    super_of("StatMerge", self).attr("__init__"_n)(1, "", 0);
    self.attr("_inited"_n) = false;
    py::object addStat = self.attr("_addStat"_n);
    for (auto item : stats) {
        if (is_dict(item)) {
            for (auto v : values_of(item)) addStat(v);
        } else {
            addStat(item);
        }
    }
}

void StatMerge_addStat(py::object self, py::object stat) {
    // All of `stat` is read first: an object that is not a statistic fails
    // here and leaves the merge as it was.
    bool first = !is_true(self.attr("_inited"_n));
    py::object scale = first ? py::object(stat.attr("scale"_n)) : py::object();
    py::object format = first ? py::object(stat.attr("format"_n)) : py::object();
    py::object count = self.attr("count"_n), other = stat.attr("count"_n);
    py::object newCount = count + other;
    py::object newSum = py::object(self.attr("_sum"_n)) + py::object(stat.attr("_sum"_n));
    py::object lo = self.attr("min"_n), hi = self.attr("max"_n);
    // Bounds come from statistics that hold samples; an empty one still shows
    // its starting bounds and must not move ours.
    if (is_true(other)) {
        py::object olo = stat.attr("min"_n), ohi = stat.attr("max"_n);
        if (!is_true(count)) {
            lo = olo;
            hi = ohi;
        } else {
            if (olo < lo) lo = olo;
            if (ohi > hi) hi = ohi;
        }
    }
    if (first) {
        self.attr("scale"_n) = scale;
        self.attr("format"_n) = format;
        self.attr("_inited"_n) = true;
    }
    self.attr("count"_n) = newCount;
    self.attr("_sum"_n) = newSum;
    self.attr("min"_n) = lo;
    self.attr("max"_n) = hi;
}

// ---------------------------------------------------------------------------
// BaseStatistics

void BaseStatistics_init(py::object self) {
    py::list names;
    self.attr("_statNames"_n) = names;
    py::object dictType = import("builtins"_n).attr("dict"_n), statType = name("Stat");
    for (auto n : import("builtins"_n).attr("dir"_n)(self)) {
        if (py::str(n).cast<std::string>().starts_with("_")) continue;
        py::object v = self.attr(n);
        if (py::isinstance(v, dictType) || py::isinstance(v, statType)) names.append(n);
    }
}

py::object BaseStatistics_getStatistic(py::object self, py::object name) {
    if (py::object v = attr_if_any(self, name)) return v;
    key_error(py::str("Statistic not found: ") + name);
}

}  // namespace

void define_moving_statistics(py::module_ &m) {

    auto stat = define_class(m, "Stat", py::tuple(), "Moving statistics");
    def(stat, "__init__", &Stat_init, py::arg("scale") = 1, py::arg("strformat") = "%s",
        py::arg("histSize") = 10);
    def(stat, "add", &Stat_add, py::arg("value"), "Add new value for statistics");
    def(stat, "getStat", &Stat_getStat, "Get statistics (dict)");
    def(stat, "clear", &Stat_clear, "Clear");
    def_property(stat, "mean", &Stat_mean, "Get mean value");
    def(stat, "__repr__", &Stat_repr, "Returns the object data in JSON format");

    auto ms = define_class(m, "StatMs", stat, "Moving statistics for milliseconds");
    def(ms, "__init__", &StatMs_init, py::arg("histSize") = 10);

    auto sec = define_class(m, "StatSec", stat, "Moving statistics for seconds");
    def(sec, "__init__", &StatSec_init, py::arg("histSize") = 10);

    auto merge = define_class(m, "StatMerge", stat, "Merged statistics");
    def(merge, "__init__", &StatMerge_init, py::arg("stats"));
    def(merge, "_addStat", &StatMerge_addStat, py::arg("stat"), "Add statistics to merge");
}

void define_base_statistics(py::module_ &m) {

    auto base = define_class(m, "BaseStatistics", py::tuple(), "Base Statistics");
    def(base, "__init__", &BaseStatistics_init);
    def(base, "getStatistic", &BaseStatistics_getStatistic, py::arg("name"),
        "Get statistic by name");
}

}  // namespace stats

void define_statistics(py::module_ &m) {
    stats::define_moving_statistics(m);
    stats::define_base_statistics(m);
    stats::define_statistics_root(m);
    stats::define_statistics_groups(m);
}

}  // namespace brevant::ostrel_mod
