#pragma once
// Time-point arithmetic that saturates instead of overflowing. Limits come
// from settings, the host and Azure (a "metricsTimeout" of 1e10 seconds, a
// token that "expires_in" 10^15 seconds): too large a limit means "as late as
// the clock goes", never a wrapped point in the past.
#include <chrono>
#include <cmath>
#include <type_traits>

namespace kv::base {

// t + d, clamped to the range of t's type. A NaN duration leaves t unchanged.
template <class Clock, class Dur, class Rep, class Period>
std::chrono::time_point<Clock, Dur> AddSaturating(std::chrono::time_point<Clock, Dur> t,
                                                  std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<typename Dur::rep>);
  using TP = std::chrono::time_point<Clock, Dur>;
  // long double holds every 64-bit integer exactly, so the bounds are exact.
  const long double add = std::chrono::duration<long double, typename Dur::period>(d).count();
  if (std::isnan(add)) return t;
  const long double at = static_cast<long double>(t.time_since_epoch().count());
  if (add >= static_cast<long double>(Dur::max().count()) - at) return TP::max();
  if (add <= static_cast<long double>(Dur::min().count()) - at) return TP::min();
  return t + Dur(static_cast<typename Dur::rep>(std::trunc(add)));
}

// The time left from `now` until `deadline`, zero when it has passed.
template <class Clock, class Dur>
Dur TimeLeft(std::chrono::time_point<Clock, Dur> deadline, std::chrono::time_point<Clock, Dur> now) {
  if (deadline <= now) return Dur::zero();
  const Dur since = now.time_since_epoch();
  // Only a point before the epoch can put the difference out of range.
  if (since < Dur::zero() && deadline.time_since_epoch() > Dur::max() + since) return Dur::max();
  return deadline - now;
}

}  // namespace kv::base
