/*
 * Keeps numeric series in memory and renders them as text. A caller asks the Registry for a
 * family, asks the family for the series of its label values, and updates that series directly;
 * Gather later walks families, then series, and appends their sample lines. Locks nest from
 * registry to family to histogram, while counters and gauges are bare atomics. Neither families
 * nor series are erased here, so the references handed out last as long as the registry.
 */
#include "sdk/metrics/registry.h"

#include <cmath>
#include <stdexcept>

#include "base/format.h"

namespace kv::sdk::metrics {

std::string Opts::FullName() const {
  std::string out;
  // Empty parts leave no stray underscore: "app", "" and "hits" give "app_hits".
  for (const std::string* part : {&namespace_, &subsystem, &name}) {
    if (part->empty()) continue;
    if (!out.empty()) out.push_back('_');
    out += *part;
  }
  return out;
}

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i, start *= factor) out.push_back(start);
  return out;
}

namespace {
void AtomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the sum is computed again from the newer value and no
  // concurrent addition is lost.
  while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}
}  // namespace

void Counter::Add(double v) {
  if (v < 0) throw std::invalid_argument("counter cannot decrease in value");
  AtomicAdd(value_, v);
}

void Gauge::Add(double v) { AtomicAdd(value_, v); }

// `bounds_` is declared before `counts_` and so is initialised first, which lets the size be read
// from the member after the move. The extra slot counts values above the last bound.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double v) {
  // Finds the first bound that is not below v, so bounds must ascend and a value equal to a bound
  // belongs to it: with {1, 5}, 5 goes to slot 1 and 7 to slot 2. The bounds do not change after
  // construction, so the search needs no lock.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  std::lock_guard lock(mu_);
  ++counts_[i];
  sum_ += v;
  ++count_;
}

Histogram::Snapshot Histogram::Snap() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  // Running totals turn slot counts {2, 3, 1} into {2, 5, 6}; the last equals `count_`, as Observe
  // changes both under one lock.
  uint64_t acc = 0;
  for (uint64_t c : counts_) {
    acc += c;
    s.cumulative.push_back(acc);
  }
  s.sum = sum_;
  s.count = count_;
  return s;
}

template <typename M>
M& Vec<M>::WithLabelValues(const std::vector<std::string>& values) {
  if (values.size() != label_names_.size()) {
    throw std::invalid_argument("inconsistent label cardinality for " + opts_.FullName());
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = series_.find(values); it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have created the series between the two locks, so the slot is looked up
  // again and filled only if still null. The map holds pointers, so the returned reference
  // survives later insertions.
  auto& slot = series_[values];
  if (!slot) {
    if constexpr (std::is_same_v<M, Histogram>) {
      slot = std::make_unique<Histogram>(buckets_);
    } else {
      slot = std::make_unique<M>();
    }
  }
  return *slot;
}

template <typename M>
M& Vec<M>::With(const std::map<std::string, std::string>& labels) {
  std::vector<std::string> values;
  values.reserve(label_names_.size());
  // Puts the values in the order of the label names, which WithLabelValues needs; labels with a
  // name unknown to the family are ignored.
  for (const auto& n : label_names_) {
    auto it = labels.find(n);
    values.push_back(it == labels.end() ? std::string() : it->second);
  }
  return WithLabelValues(values);
}

template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

CounterVec& Registry::Counters(const Opts& opts, std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  // The first call fixes the options and labels; later calls with the same full name get that
  // family and their other arguments are ignored. A name already held by another kind throws and
  // leaves that family unchanged.
  auto& f = families_[opts.FullName()];
  if (!f.counters) {
    if (f.gauges || f.histograms) throw std::logic_error("metric registered with another type: " + opts.FullName());
    f.type = Type::kCounter;
    f.counters = std::make_unique<CounterVec>(opts, std::move(labels), Type::kCounter);
  }
  return *f.counters;
}

GaugeVec& Registry::Gauges(const Opts& opts, std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  auto& f = families_[opts.FullName()];
  if (!f.gauges) {
    if (f.counters || f.histograms) throw std::logic_error("metric registered with another type: " + opts.FullName());
    f.type = Type::kGauge;
    f.gauges = std::make_unique<GaugeVec>(opts, std::move(labels), Type::kGauge);
  }
  return *f.gauges;
}

HistogramVec& Registry::Histograms(const Opts& opts, std::vector<std::string> labels, std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  auto& f = families_[opts.FullName()];
  if (!f.histograms) {
    if (f.counters || f.gauges) throw std::logic_error("metric registered with another type: " + opts.FullName());
    f.type = Type::kHistogram;
    f.histograms = std::make_unique<HistogramVec>(opts, std::move(labels), Type::kHistogram, std::move(buckets));
  }
  return *f.histograms;
}

namespace {

std::string Num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return base::FormatFloat(v);
}

std::string EscapeLabel(const std::string& v) {
  std::string out;
  for (char c : v) {
    // Label values stand between double quotes, so quotes, backslashes and line feeds are escaped
    // to keep each sample on one line; help text is unquoted and keeps its quotes.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

std::string EscapeHelp(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// Label pairs sorted by name, with an optional extra pair appended last.
std::string LabelText(const Opts& opts, const std::vector<std::string>& names, const std::vector<std::string>& values,
                      const std::string& extra_name = {}, const std::string& extra_value = {}) {
  // The map sorts the names, and a series label replaces a constant one of the same name. The
  // extra pair is added after the map so that "le" comes last, as in {zone="a",le="0.5"}; with no
  // pairs the result is empty, without braces.
  std::map<std::string, std::string> all(opts.const_labels.begin(), opts.const_labels.end());
  for (size_t i = 0; i < names.size(); ++i) all[names[i]] = values[i];
  std::string out;
  for (const auto& [k, v] : all) {
    out += out.empty() ? "{" : ",";
    out += k + "=\"" + EscapeLabel(v) + "\"";
  }
  if (!extra_name.empty()) {
    out += out.empty() ? "{" : ",";
    out += extra_name + "=\"" + EscapeLabel(extra_value) + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

template <typename V>
void Header(std::string& out, const V& vec, const char* type) {
  const std::string name = vec.opts().FullName();
  out += "# HELP " + name + " " + EscapeHelp(vec.opts().help) + "\n";
  out += "# TYPE " + name + " " + type + "\n";
}

}  // namespace

Result<std::string> Registry::Gather() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, f] : families_) {
    if (f.counters) {
      // A family with no series yet writes nothing, not even its HELP and TYPE lines.
      bool any = false;
      f.counters->ForEach([&](auto&, auto&) { any = true; });
      if (!any) continue;
      Header(out, *f.counters, "counter");
      f.counters->ForEach([&](const std::vector<std::string>& values, const Counter& c) {
        out += name + LabelText(f.counters->opts(), f.counters->label_names(), values) + " " + Num(c.Value()) + "\n";
      });
    } else if (f.gauges) {
      bool any = false;
      f.gauges->ForEach([&](auto&, auto&) { any = true; });
      if (!any) continue;
      Header(out, *f.gauges, "gauge");
      f.gauges->ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
        out += name + LabelText(f.gauges->opts(), f.gauges->label_names(), values) + " " + Num(g.Value()) + "\n";
      });
    } else if (f.histograms) {
      bool any = false;
      f.histograms->ForEach([&](auto&, auto&) { any = true; });
      if (!any) continue;
      Header(out, *f.histograms, "histogram");
      const auto& opts = f.histograms->opts();
      const auto& names = f.histograms->label_names();
      f.histograms->ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
        // One snapshot serves the whole series, so its buckets, sum and count agree even while
        // other threads observe.
        const auto snap = h.Snap();
        for (size_t i = 0; i < h.bounds().size(); ++i) {
          out += name + "_bucket" + LabelText(opts, names, values, "le", Num(h.bounds()[i])) + " " +
                 std::to_string(snap.cumulative[i]) + "\n";
        }
        out += name + "_bucket" + LabelText(opts, names, values, "le", "+Inf") + " " + std::to_string(snap.count) + "\n";
        out += name + "_sum" + LabelText(opts, names, values) + " " + Num(snap.sum) + "\n";
        out += name + "_count" + LabelText(opts, names, values) + " " + std::to_string(snap.count) + "\n";
      });
    }
  }
  return out;
}

Registry& Registry::Default() {
  // Never deleted, so references to its metrics stay valid during static destruction at exit.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace kv::sdk::metrics
