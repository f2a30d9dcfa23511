// Duration syntax and interval helpers shared by query code: the standard
// duration texts plus whole numbers of days, weeks, months and years, and
// the rounding and short printing used for query intervals.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/result.h"

namespace sdk::backend::gtime {

using Duration = std::chrono::nanoseconds;

// Lengths of the long units. A month is a twelfth of a 365.25-day year.
inline constexpr Duration kDay = std::chrono::hours(24);
inline constexpr Duration kWeek = 7 * kDay;
inline constexpr Duration kMonth = std::chrono::seconds(2629800);
inline constexpr Duration kYear = std::chrono::seconds(31557600);

// The standard duration syntax: an optional sign and one or more decimal
// numbers with optional fractions, each followed by ns, us (µs), ms, s, m
// or h ("300ms", "1.5h", "-2h45m"); a lone "0" is zero. Results that leave
// the signed 64-bit nanosecond range are errors. Errors carry no source.
core::Result<Duration> ParseStandardDuration(std::string_view s);

// A standard duration, or digits followed by d, w, M (month) or y. Every
// error is marked as a downstream error.
core::Result<Duration> ParseDuration(std::string_view s);

// An interval text: "<10s>", "10s", "1d" or a bare number of seconds ("30").
core::Result<Duration> ParseIntervalStringToTimeDuration(std::string_view s);

// The minimum interval of a query: the query's interval text, else its
// interval in milliseconds, else the data source's interval text, else
// the default.
core::Result<Duration> GetIntervalFrom(std::string_view ds_interval, std::string_view query_interval,
                                       std::int64_t query_interval_ms, Duration default_interval);

// Rounds an interval to a "nice" value (1ms, 10ms, ..., 5m, 1h, 1d, 7d, ...).
Duration RoundInterval(Duration interval);

// One unit only, truncated: 90s prints "1m", 36h prints "1d"; anything
// under a millisecond prints "1ms".
std::string FormatInterval(Duration interval);

}  // namespace sdk::backend::gtime
