// The interval calculator: divides a query's time range by a resolution
// and rounds the result to a value people expect to see as a step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/backend/gtime/gtime.h"
#include "sdk/backend/models.h"

namespace promlib::intervalv2 {

using Duration = sdk::backend::gtime::Duration;

// Points per time range when a query gives no maximum number of data points.
inline constexpr std::int64_t kDefaultRes = 1500;

struct Interval {
  std::string Text;  // as FormatInterval prints Value
  Duration Value{0};
};

// Stateless; one instance serves every query of a data source from any thread.
class Calculator {
 public:
  virtual ~Calculator() = default;
  // The range divided by max_data_points (kDefaultRes when zero), rounded;
  // a raw value below min_interval yields min_interval itself, unrounded.
  virtual Interval Calculate(const sdk::backend::TimeRange& time_range, Duration min_interval,
                             std::int64_t max_data_points) const = 0;
  // The range divided by safe_res, rounded. A zero or negative resolution
  // is taken as kDefaultRes.
  virtual Interval CalculateSafeInterval(const sdk::backend::TimeRange& time_range,
                                         std::int64_t safe_res) const = 0;
};

std::shared_ptr<const Calculator> NewCalculator();

}  // namespace promlib::intervalv2
