// The floor of the Azure-facing side: libcurl GETs of the load bench's
// metrics answer, one after the other on one kept-alive HTTPS connection to
// fakeazure, each body appended to one string kept between the GETs.
//
//   floor_https_get serve --kind KIND                 prints "URL CAFILE", serves until stdin closes
//   floor_https_get get --url URL --ca FILE -n N      N GETs of URL
//
// scripts/plugin-instructions runs `get` under callgrind and `serve` beside it.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "bench/metrics_answer.h"
#include "fakeazure/server.h"

namespace {

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

int usage() {
  std::fprintf(stderr, "usage: floor_https_get serve --kind KIND | get --url URL --ca FILE -n N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::string kind_name = "metrics-small", url, ca;
  int n = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--kind") kind_name = argv[i + 1];
    else if (a == "--url") url = argv[i + 1];
    else if (a == "--ca") ca = argv[i + 1];
    else if (a == "-n") n = std::atoi(argv[i + 1]);
    else return usage();
  }

  if (mode == "serve") {
    const auto* kind = kv::bench::findMetricsKind(kind_name);
    if (!kind) return usage();
    auto s = kv::fakeazure::Server::Start();
    if (!s) {
      std::fprintf(stderr, "floor_https_get: %s\n", s.error().Message().c_str());
      return 1;
    }
    kv::bench::routeMetricsAnswer(
        **s, std::make_shared<const std::string>(kv::bench::metricsAnswer(kind->metric, kind->series, kind->points)));
    std::string metric;
    for (const char c : std::string(kind->metric)) metric += c == ' ' ? std::string("%20") : std::string(1, c);
    // The path and query of the plugin's request for this query.
    std::printf("%s/subscriptions/%s/resourceGroups/rg-bench/providers/Microsoft.Compute/virtualMachines/vm-bench-01"
                "/providers/microsoft.insights/metrics?aggregation=Average&api-version=2021-05-01&filter=host+eq+%%27%%2A%%27"
                "&interval=PT1M&metricnames=%s&metricnamespace=Microsoft.Compute%%2FvirtualMachines"
                "&timespan=2024-05-01T00%%3A00%%3A00Z%%2F2024-05-02T00%%3A00%%3A00Z %s\n",
                (*s)->BaseURL().c_str(), kv::bench::kBenchSubscription, metric.c_str(), (*s)->CAFile().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode == "get") {
    if (url.empty() || ca.empty() || n < 0) return usage();
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    std::string body;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    for (int i = 0; i < n; ++i) {
      body.clear();
      CURLcode rc = curl_easy_perform(easy);
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status != 200) {
        std::fprintf(stderr, "floor_https_get: GET %d: %s, status %ld\n", i, curl_easy_strerror(rc), status);
        return 1;
      }
    }
    curl_easy_cleanup(easy);
    return 0;
  }
  return usage();
}
