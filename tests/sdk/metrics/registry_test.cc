/*
 * Fills a registry with counters, a gauge and a histogram and compares the text that Gather
 * returns with the expected exposition, byte for byte. It also pins the misuses that throw instead
 * of returning an error.
 */
#include "sdk/metrics/registry.h"

#include <gtest/gtest.h>

namespace kv::sdk::metrics {
namespace {

TEST(Registry, TextExposition) {
  Registry r;
  // The name parts join with underscores into korvane_plugin_request_total. WithLabelValues takes
  // values in the declared order, status then endpoint, but the labels are printed sorted by name.
  auto& c = r.Counters({.namespace_ = "korvane", .subsystem = "plugin", .name = "request_total", .help = "The total."},
                       {"status", "endpoint"});
  c.WithLabelValues({"ok", "queryData"}).Inc();
  c.WithLabelValues({"error", "queryData"}).Add(2);
  // Asking again gives the same family.
  r.Counters({.namespace_ = "korvane", .subsystem = "plugin", .name = "request_total"}, {"status", "endpoint"})
      .WithLabelValues({"ok", "queryData"})
      .Inc();
  r.Gauges({.name = "active", .help = "Active."}).WithLabelValues({}).Set(1e6);
  auto& h = r.Histograms({.name = "dur", .help = "Dur \\ with\nnewline"}, {"a"}, {0.1, 1});
  // Buckets are cumulative: 0.5 misses le=0.1 but counts in le=1 and +Inf, while 3 counts in +Inf
  // only. That gives 0, 1 and 2, with a sum of 3.5.
  h.WithLabelValues({"x\"y"}).Observe(0.5);
  h.WithLabelValues({"x\"y"}).Observe(3);
  auto text = r.Gather();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "# HELP active Active.\n# TYPE active gauge\nactive 1e+06\n"
            "# HELP dur Dur \\\\ with\\nnewline\n# TYPE dur histogram\n"
            "dur_bucket{a=\"x\\\"y\",le=\"0.1\"} 0\ndur_bucket{a=\"x\\\"y\",le=\"1\"} 1\n"
            "dur_bucket{a=\"x\\\"y\",le=\"+Inf\"} 2\ndur_sum{a=\"x\\\"y\"} 3.5\ndur_count{a=\"x\\\"y\"} 2\n"
            "# HELP korvane_plugin_request_total The total.\n# TYPE korvane_plugin_request_total counter\n"
            "korvane_plugin_request_total{endpoint=\"queryData\",status=\"error\"} 2\n"
            "korvane_plugin_request_total{endpoint=\"queryData\",status=\"ok\"} 2\n");
}

TEST(Registry, WrongLabelCountIsAProgrammingError) {
  Registry r;
  auto& c = r.Counters({.name = "c"}, {"a"});
  EXPECT_THROW(c.WithLabelValues({}), std::invalid_argument);
  // The name c already belongs to a counter family, so asking for it as a gauge throws.
  EXPECT_THROW(r.Gauges({.name = "c"}), std::logic_error);
}

}  // namespace
}  // namespace kv::sdk::metrics
