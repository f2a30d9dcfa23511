// The request and response model every host call is converted to and from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/backend/header.h"
#include "sdk/backend/useragent/useragent.h"
#include "sdk/config/config.h"
#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/experimental/status/status.h"

namespace sdk::data {
// A forward declaration is enough here, since frames are held through shared_ptr, and it spares
// users of this header the full definition.
class Frame;
}

namespace sdk::backend {

using TimePoint = core::TimePoint;
using StringMap = std::map<std::string, std::string>;

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;
};

struct AppInstanceSettings {
  std::string JSONData;
  StringMap DecryptedSecureJSONData;
  TimePoint Updated;
  std::string APIVersion;
};

struct DataSourceInstanceSettings {
  std::int64_t ID = 0;
  std::string UID;
  std::string Type;
  std::string Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string JSONData;
  StringMap DecryptedSecureJSONData;
  TimePoint Updated;
  std::string APIVersion;
};

struct PluginContext {
  std::int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  // Null until set. The object is const, so copies of the context share it and cannot change it
  // through this pointer. The backend:: qualifier is needed because the member has the same name
  // as its type.
  std::shared_ptr<const backend::User> User;
  std::shared_ptr<const backend::AppInstanceSettings> AppInstanceSettings;
  std::shared_ptr<const backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  config::VistrelCfgPtr VistrelConfig;
  std::shared_ptr<const useragent::UserAgent> UserAgent;
  std::string APIVersion;
  std::string Namespace;
};

struct TimeRange {
  TimePoint From;
  TimePoint To;
  // Negative when To lies before From; nothing here enforces their order.
  std::chrono::nanoseconds Duration() const { return To - From; }
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  std::int64_t MaxDataPoints = 0;
  // Initialised explicitly because a default-initialised chrono duration holds an indeterminate
  // value.
  std::chrono::nanoseconds Interval{0};
  backend::TimeRange TimeRange;
  std::string JSON;
};

enum class DataFrameFormat : int { ARROW = 0, JSON = 1 };

// Header helpers over a string map whose forwarded headers are stored
// under "http_" + name, shared by the query, health and stream requests.
struct StringMapHeaders {
  // Keys are case-sensitive and keep the caller's spelling, although header lookups ignore case.
  // The map may also hold entries that are not headers.
  StringMap Headers;
  void SetHTTPHeader(const std::string& name, const std::string& value);
  Header GetHTTPHeaders() const;
  std::string GetHTTPHeader(const std::string& name) const;
  // Matches the bare name as well as the prefixed one, ignoring case; an absent name is no error.
  void DeleteHTTPHeader(const std::string& name);
};

struct QueryDataRequest : StringMapHeaders {
  backend::PluginContext PluginContext;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::ARROW;
};

using FramePtr = std::shared_ptr<data::Frame>;

// Tests build this by position (Frames, Error, Status, ErrorSource), so a new field in the middle
// would shift their values.
struct DataResponse {
  std::vector<FramePtr> Frames;
  core::Error Error;
  // Zero means that no status was set. The default chain fills in a valid one when Error is set.
  int Status = 0;
  experimental::status::Source ErrorSource;
};

struct QueryDataResponse {
  // Holds one answer per key: assigning to an existing key replaces its answer. Iteration follows
  // key order, not the order of the queries.
  std::map<std::string, DataResponse> Responses;
};

struct CallResourceRequest {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Method;
  std::string URL;
  // Stored without the http_ prefix, and with a list per name so that a header can repeat. This is
  // why the type has its own header methods instead of deriving from StringMapHeaders.
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
  void SetHTTPHeader(const std::string& name, const std::string& value);
  Header GetHTTPHeaders() const;
  std::string GetHTTPHeader(const std::string& name) const;
  void DeleteHTTPHeader(const std::string& name);
};

struct CallResourceResponse {
  int Status = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

// Each Send becomes one protocol message at once.
class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual core::Error Send(const CallResourceResponse& resp) = 0;
};

// A cast can produce a number outside these three; HealthStatusText then prints the number.
enum class HealthStatus : int { UNKNOWN = 0, OK = 1, ERROR = 2 };
std::string HealthStatusText(HealthStatus s);

struct CheckHealthRequest : StringMapHeaders {
  backend::PluginContext PluginContext;
};

struct CheckHealthResult {
  // Starts as UNKNOWN, so a result that nobody filled in does not read as healthy.
  HealthStatus Status = HealthStatus::UNKNOWN;
  std::string Message;
  std::string JSONDetails;
};

struct CollectMetricsRequest {
  backend::PluginContext PluginContext;
};

struct CollectMetricsResult {
  std::string PrometheusMetrics;
};

// The three request names below are aliases of this one type, so functions cannot be overloaded on
// them, and a field added for one appears in all three.
struct StreamRequest : StringMapHeaders {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;
};
using SubscribeStreamRequest = StreamRequest;
using PublishStreamRequest = StreamRequest;
using RunStreamRequest = StreamRequest;

struct SubscribeStreamResponse {
  int Status = 0;
  std::string Data;
};
using PublishStreamResponse = SubscribeStreamResponse;

class StreamPacketSender {
 public:
  virtual ~StreamPacketSender() = default;
  virtual core::Error Send(const std::string& data) = 0;
};

// Millisecond timestamps, as the protocol carries them.
TimePoint TimeFromMillis(std::int64_t ms);
// Drops any part below a millisecond, so a time converted here and back can come out slightly
// earlier than it was.
std::int64_t MillisFromTime(TimePoint t);

}  // namespace sdk::backend
