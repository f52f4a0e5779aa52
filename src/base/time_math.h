#pragma once
// Time-point arithmetic that saturates instead of overflowing. Limits come
// from settings, the host and Azure (a "metricsTimeout" of 1e10 seconds, a
// token that "expires_in" 10^15 seconds): too large a limit means "as late as
// the clock goes", never a wrapped point in the past.
#include <chrono>
#include <cmath>
#include <limits>
#include <ratio>
#include <type_traits>
#include <utility>

namespace kv::base {

// The bounds below compare in long double, which must hold every 64-bit
// integer exactly (x86's 80-bit format, or quad precision).
static_assert(std::numeric_limits<long double>::digits >= 64);

// d in the units of To, truncated toward zero and clamped to To's range.
// A NaN duration gives zero. Conversions to coarser units divide and cannot
// leave the range; to finer units the bound is checked before multiplying.
template <class To, class Rep, class Period>
To DurationSaturating(std::chrono::duration<Rep, Period> d) {
  using ToRep = typename To::rep;
  static_assert(std::is_integral_v<ToRep>);
  using Factor = std::ratio_divide<Period, typename To::period>;
  if constexpr (std::is_integral_v<Rep> && Factor::den == 1) {
    constexpr auto kMaxCount = std::numeric_limits<ToRep>::max() / Factor::num;
    constexpr auto kMinCount = std::numeric_limits<ToRep>::min() / Factor::num;
    if (std::cmp_greater(d.count(), kMaxCount)) return To::max();
    if (std::cmp_less(d.count(), kMinCount)) return To::min();
    return To(static_cast<ToRep>(d.count()) * static_cast<ToRep>(Factor::num));
  } else if constexpr (std::is_integral_v<Rep> && Factor::num == 1) {
    return std::chrono::duration_cast<To>(d);
  } else {
    const long double v = std::trunc(std::chrono::duration<long double, typename To::period>(d).count());
    if (std::isnan(v)) return To::zero();
    if (v >= static_cast<long double>(std::numeric_limits<ToRep>::max())) return To::max();
    if (v <= static_cast<long double>(std::numeric_limits<ToRep>::min())) return To::min();
    return To(static_cast<ToRep>(v));
  }
}

// t + d, clamped to the range of t's type. A NaN duration leaves t unchanged.
template <class Clock, class Dur, class Rep, class Period>
std::chrono::time_point<Clock, Dur> AddSaturating(std::chrono::time_point<Clock, Dur> t,
                                                  std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<typename Dur::rep>);
  using TP = std::chrono::time_point<Clock, Dur>;
  const long double add = std::trunc(std::chrono::duration<long double, typename Dur::period>(d).count());
  if (std::isnan(add)) return t;
  // The sum, not the duration alone, has to fit: a duration below the
  // range still gives a point in range after a positive t (1677-09-21
  // 00:12:43.145999 is -9223372037 s plus 145999000 ns). Both terms are
  // whole numbers, so a sum inside the range is exact in long double.
  const long double sum = static_cast<long double>(t.time_since_epoch().count()) + add;
  if (sum >= static_cast<long double>(Dur::max().count())) return TP::max();
  if (sum <= static_cast<long double>(Dur::min().count())) return TP::min();
  return TP(Dur(static_cast<typename Dur::rep>(sum)));
}

// a - b, clamped to the range of the duration type.
template <class Clock, class Dur>
Dur SubSaturating(std::chrono::time_point<Clock, Dur> a, std::chrono::time_point<Clock, Dur> b) {
  static_assert(std::is_integral_v<typename Dur::rep>);
  typename Dur::rep diff;
  if (!__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &diff)) return Dur(diff);
  return a > b ? Dur::max() : Dur::min();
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
