/*
 * Implements the sampling decisions: a constant answer, a share of trace IDs, a rate limit, and a
 * wrapper that obeys the parent span. The ID-based decision depends on nothing but the ID and the
 * ratio, so it needs no lock. The rate limiter changes its token count on each decision and
 * therefore takes a mutex. The wrapper asks its root sampler only for spans without a valid
 * parent, so child spans use up no tokens.
 */
#include "sdk/tracing/sampler.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/format.h"

namespace kv::sdk::tracing {

namespace {

class Const : public Sampler {
 public:
  explicit Const(bool on) : on_(on) {}
  bool ShouldSample(const SpanContext*, const TraceID&, std::string_view) override { return on_; }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class Ratio : public Sampler {
 public:
  explicit Ratio(double ratio) : ratio_(ratio) {
    // Written as a negation so that NaN, for which comparisons are false, also ends up sampling
    // nothing.
    if (!(ratio > 0)) {
      bound_ = 0;
    } else if (ratio >= 1) {
      // This value marks "sample everything" and cannot collide with a computed bound, which stays
      // below 2^63.
      bound_ = UINT64_MAX;
    } else {
      bound_ = static_cast<uint64_t>(ratio * 9223372036854775808.0);  // ratio * 2^63
    }
  }
  bool ShouldSample(const SpanContext*, const TraceID& id, std::string_view) override {
    if (bound_ == UINT64_MAX) return true;
    // The low 8 bytes of the ID, big-endian, without the top bit.
    uint64_t x = 0;
    // Dropping the lowest bit leaves a number from 0 to 2^63 - 1, the same range the bound is
    // scaled to. With a ratio of 0.25 the bound is 2^61, so a quarter of evenly spread IDs fall
    // below it.
    for (size_t i = 8; i < 16; ++i) x = x << 8 | id.bytes[i];
    return (x >> 1) < bound_;
  }
  std::string Description() const override {
    return "TraceIDRatioBased{" + base::FormatFloat(ratio_) + "}";
  }

 private:
  double ratio_;
  uint64_t bound_;
};

class Limiter : public Sampler {
 public:
  // tokens_ is initialised from rate_, so rate_ must stay declared before it. The bucket starts
  // full.
  explicit Limiter(double per_second) : rate_(per_second > 0 ? per_second : 0), tokens_(rate_ < 1 ? 1 : rate_) {}
  bool ShouldSample(const SpanContext*, const TraceID&, std::string_view) override {
    if (rate_ <= 0) return false;
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    // Updated on refusals too, as the elapsed time is credited just below and must not be counted
    // twice.
    last_ = now;
    // A bucket smaller than one token could never allow a span. At a rate of 0.5 the cap is 1, and
    // an empty bucket allows the next span after two seconds.
    const double cap = rate_ < 1 ? 1 : rate_;
    tokens_ = std::min(cap, tokens_ + elapsed * rate_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  std::string Description() const override { return "RateLimiting{" + base::FormatFloat(rate_) + "}"; }

 private:
  double rate_;
  std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

class Parent : public Sampler {
 public:
  explicit Parent(SamplerPtr root) : root_(std::move(root)) {}
  bool ShouldSample(const SpanContext* parent, const TraceID& id, std::string_view name) override {
    // The parent's decision is final in both directions, which keeps a trace from being recorded
    // in part.
    if (parent && parent->IsValid()) return parent->IsSampled();
    return root_->ShouldSample(parent, id, name);
  }
  std::string Description() const override { return "ParentBased{root:" + root_->Description() + "}"; }

 private:
  SamplerPtr root_;
};

}  // namespace

SamplerPtr AlwaysOn() { return std::make_shared<Const>(true); }
SamplerPtr AlwaysOff() { return std::make_shared<Const>(false); }
SamplerPtr TraceIDRatioBased(double ratio) { return std::make_shared<Ratio>(ratio); }
SamplerPtr RateLimiting(double per_second) { return std::make_shared<Limiter>(per_second); }
// `root` must not be null, since it is called without a check.
SamplerPtr ParentBased(SamplerPtr root) { return std::make_shared<Parent>(std::move(root)); }

}  // namespace kv::sdk::tracing
