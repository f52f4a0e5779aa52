#pragma once
// A small Prometheus registry: counters, gauges and histograms with label
// vectors, registered once per process, written in the text exposition
// format (HELP and TYPE lines, families sorted by name, series sorted by
// label values, histogram buckets with "le", then "_sum" and "_count").
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv::sdk::metrics {

struct Opts {
  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;
  std::map<std::string, std::string> const_labels;
  std::string FullName() const;
};

// Bucket bounds used when none are given.
std::vector<double> DefaultBuckets();
std::vector<double> ExponentialBuckets(double start, double factor, int count);

class Counter {
 public:
  void Inc() { Add(1); }
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Snap() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // per bound, then +Inf (not cumulative)
  double sum_ = 0;
  uint64_t count_ = 0;
};

enum class Type { kCounter, kGauge, kHistogram };

// A family of series keyed by label values. Series live as long as the process.
template <typename M>
class Vec {
 public:
  Vec(Opts opts, std::vector<std::string> label_names, Type type, std::vector<double> buckets = {})
      : opts_(std::move(opts)), label_names_(std::move(label_names)), type_(type), buckets_(std::move(buckets)) {}

  // The series for these label values (in the order of the label names).
  // A wrong count of values is a programming error.
  M& WithLabelValues(const std::vector<std::string>& values);
  // The series for these labels by name; missing names read as "".
  M& With(const std::map<std::string, std::string>& labels);

  const Opts& opts() const { return opts_; }
  const std::vector<std::string>& label_names() const { return label_names_; }
  Type type() const { return type_; }
  template <typename F>
  void ForEach(F f) const {
    std::shared_lock lock(mu_);
    for (const auto& [k, v] : series_) f(k, *v);
  }

 private:
  Opts opts_;
  std::vector<std::string> label_names_;
  Type type_;
  std::vector<double> buckets_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

class Registry {
 public:
  // Registration returns the existing family when one of the same name and
  // kind exists, so every part of the process may ask for its metrics.
  CounterVec& Counters(const Opts& opts, std::vector<std::string> labels = {});
  GaugeVec& Gauges(const Opts& opts, std::vector<std::string> labels = {});
  HistogramVec& Histograms(const Opts& opts, std::vector<std::string> labels = {},
                           std::vector<double> buckets = DefaultBuckets());

  // The text exposition of every family.
  Result<std::string> Gather() const;

  static Registry& Default();

 private:
  struct Family {
    Type type;
    std::unique_ptr<CounterVec> counters;
    std::unique_ptr<GaugeVec> gauges;
    std::unique_ptr<HistogramVec> histograms;
  };
  mutable std::mutex mu_;
  std::map<std::string, Family> families_;
};

}  // namespace kv::sdk::metrics
