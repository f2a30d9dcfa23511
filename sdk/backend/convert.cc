/*
 * Turns protocol messages into the request model, and the model's answers back into messages.
 * Requests of like shape share a template, and each one gets its plugin context from
 * PluginContextFromProto. A query answer passes through three steps: its frames are gathered into
 * a flat list of jobs, the jobs are encoded, on several threads if the answer is large, and the
 * messages are put together by a second walk in the same order. That shared order is what ties an
 * encoded frame to its response, so the response's map and frame lists must not change in between.
 */
#include "sdk/backend/convert.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "sdk/core/executor.h"
#include "sdk/data/frame.h"

namespace sdk::backend {
namespace {

StringMap MapFromProto(const google::protobuf::Map<std::string, std::string>& m) {
  return StringMap(m.begin(), m.end());
}

DataQuery DataQueryFromProto(const pluginv2::DataQuery& q) {
  DataQuery d;
  d.RefID = q.refid();
  d.QueryType = q.querytype();
  d.MaxDataPoints = q.maxdatapoints();
  // The protocol counts intervals and times in milliseconds: an interval of 15000 becomes 15
  // seconds, and a time may be negative, for a moment before the epoch.
  d.Interval = std::chrono::milliseconds(q.intervalms());
  d.TimeRange.From = TimeFromMillis(q.timerange().fromepochms());
  d.TimeRange.To = TimeFromMillis(q.timerange().toepochms());
  d.JSON = q.json();
  return d;
}

// Serves plain and chunked query requests alike; the chunked one is filled through a pointer to
// QueryDataRequest, so it has to stay convertible to that type.
template <typename Req>
void FillQueryRequest(const Req& req, QueryDataRequest* out) {
  out->PluginContext = PluginContextFromProto(req.plugincontext());
  out->Headers = MapFromProto(req.headers());
  out->Queries.reserve(req.queries_size());
  for (const auto& q : req.queries()) out->Queries.push_back(DataQueryFromProto(q));
  // The number is taken over unchecked. EncodeQueryDataResponse is where a format other than ARROW
  // or JSON is refused.
  out->Format = static_cast<DataFrameFormat>(req.format());
}

template <typename Req>
StreamRequest StreamFromProto(const Req& req) {
  StreamRequest s;
  s.PluginContext = PluginContextFromProto(req.plugincontext());
  s.Path = req.path();
  s.Data = req.data();
  s.Headers = MapFromProto(req.headers());
  return s;
}

}  // namespace

// The user and both kinds of settings stay null when the message lacks them, so readers must test
// them first. VistrelConfig is set even from an empty map.
PluginContext PluginContextFromProto(const pluginv2::PluginContext& pc) {
  PluginContext out;
  out.OrgID = pc.orgid();
  out.PluginID = pc.pluginid();
  out.PluginVersion = pc.pluginversion();
  out.APIVersion = pc.apiversion();
  out.Namespace = pc.namespace_();
  if (pc.has_user()) {
    auto u = std::make_shared<User>();
    u->Login = pc.user().login();
    u->Name = pc.user().name();
    u->Email = pc.user().email();
    u->Role = pc.user().role();
    out.User = std::move(u);
  }
  if (pc.has_appinstancesettings()) {
    const auto& a = pc.appinstancesettings();
    auto s = std::make_shared<AppInstanceSettings>();
    s->JSONData = a.jsondata();
    s->DecryptedSecureJSONData = MapFromProto(a.decryptedsecurejsondata());
    s->Updated = TimeFromMillis(a.lastupdatedms());
    s->APIVersion = a.apiversion();
    out.AppInstanceSettings = std::move(s);
  }
  if (pc.has_datasourceinstancesettings()) {
    const auto& d = pc.datasourceinstancesettings();
    auto s = std::make_shared<DataSourceInstanceSettings>();
    s->ID = d.id();
    s->UID = d.uid();
    // The settings message is not asked for a type: the context's plugin id stands for it.
    s->Type = pc.pluginid();
    s->Name = d.name();
    s->URL = d.url();
    s->User = d.user();
    s->Database = d.database();
    s->BasicAuthEnabled = d.basicauthenabled();
    s->BasicAuthUser = d.basicauthuser();
    s->JSONData = d.jsondata();
    s->DecryptedSecureJSONData = MapFromProto(d.decryptedsecurejsondata());
    s->Updated = TimeFromMillis(d.lastupdatedms());
    s->APIVersion = d.apiversion();
    out.DataSourceInstanceSettings = std::move(s);
  }
  out.VistrelConfig = std::make_shared<const config::VistrelCfg>(MapFromProto(pc.vistrelconfig()));
  if (!pc.useragent().empty()) {
    auto ua = useragent::UserAgent::Parse(pc.useragent());
    // An agent string that does not parse leaves UserAgent null, as an empty one does, and the
    // request goes on.
    if (ua.ok()) out.UserAgent = std::make_shared<const useragent::UserAgent>(std::move(ua).value());
  }
  return out;
}

QueryDataRequest QueryDataRequestFromProto(const pluginv2::QueryDataRequest& req) {
  QueryDataRequest out;
  FillQueryRequest(req, &out);
  return out;
}

QueryChunkedDataRequest QueryChunkedDataRequestFromProto(const pluginv2::QueryChunkedDataRequest& req) {
  QueryChunkedDataRequest out;
  FillQueryRequest(req, &out);
  return out;
}

CallResourceRequest CallResourceRequestFromProto(const pluginv2::CallResourceRequest& req) {
  CallResourceRequest out;
  out.PluginContext = PluginContextFromProto(req.plugincontext());
  out.Path = req.path();
  out.Method = req.method();
  out.URL = req.url();
  // A header may have several values; they keep their order under its name.
  for (const auto& [k, list] : req.headers()) {
    out.Headers[k] = std::vector<std::string>(list.values().begin(), list.values().end());
  }
  out.Body = req.body();
  return out;
}

CheckHealthRequest CheckHealthRequestFromProto(const pluginv2::CheckHealthRequest& req) {
  CheckHealthRequest out;
  out.PluginContext = PluginContextFromProto(req.plugincontext());
  out.Headers = MapFromProto(req.headers());
  return out;
}

CollectMetricsRequest CollectMetricsRequestFromProto(const pluginv2::CollectMetricsRequest& req) {
  CollectMetricsRequest out;
  out.PluginContext = PluginContextFromProto(req.plugincontext());
  return out;
}

StreamRequest SubscribeStreamRequestFromProto(const pluginv2::SubscribeStreamRequest& req) {
  return StreamFromProto(req);
}
StreamRequest PublishStreamRequestFromProto(const pluginv2::PublishStreamRequest& req) {
  return StreamFromProto(req);
}
StreamRequest RunStreamRequestFromProto(const pluginv2::RunStreamRequest& req) {
  return StreamFromProto(req);
}

namespace {

// One frame of the answer and what it encodes to.
struct FrameJob {
  // Points at the response's own slot, not at a copy of the pointer, so that resetting it gives up
  // the response's hold on the frame. The frame lists must not grow or move while jobs exist.
  std::shared_ptr<data::Frame>* frame;
  std::string bytes;
  core::Error err;
};

// An answer of at least this many column values in all is encoded on more
// than one thread: once the last byte of a large answer is in, encoding its
// frames is a good part of what is left before the host has it, and the
// threads that read the answer are done by then, their cores idle.
constexpr std::size_t kParallelEncodeValues = std::size_t{1} << 18;
// Frames a thread takes at a time: few enough to share out the work evenly,
// enough that the shared counter is not touched for every small frame.
constexpr std::size_t kFramesPerTake = 8;

// Encodes all jobs and returns when no thread is at work on them any more. Frames must not be
// null. Each job is taken by one thread, which alone writes its bytes or error, so the jobs need
// no lock. An encoding error stays in its job; an exception ends the whole run.
void EncodeFrames(std::vector<FrameJob>& jobs, DataFrameFormat format, bool release_frames) {
  std::size_t values = 0;
  for (const FrameJob& j : jobs) values += (*j.frame)->Rows() * (*j.frame)->Fields.size();
  unsigned helpers = 0;
  if (values >= kParallelEncodeValues && jobs.size() > 1) {
    // Encoding waits on nothing: more helpers than cores would only take
    // turns.
    const unsigned cores = std::thread::hardware_concurrency();
    // The calling thread encodes too, so it counts as one core and its first take needs no helper.
    // With 80 frames, (80 - 1) / 8 allows 9 helpers, but 4 cores cut that to 3; 8 frames or fewer
    // get none. An unknown core count, reported as 0, also gives none.
    helpers = std::min(cores > 1 ? cores - 1 : 0u, static_cast<unsigned>((jobs.size() - 1) / kFramesPerTake));
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      // Each take claims its own run of frames. With 20 jobs the takes start at 0, 8 and 16, the
      // last one stopping at 20, and a take at 24 finds nothing left. Relaxed order will do, as
      // the counter hands out indices and no results.
      const std::size_t from = next.fetch_add(kFramesPerTake, std::memory_order_relaxed);
      if (from >= jobs.size()) return;
      for (std::size_t i = from; i < std::min(jobs.size(), from + kFramesPerTake); ++i) {
        FrameJob& j = jobs[i];
        auto encoded =
            format == DataFrameFormat::ARROW ? (*j.frame)->MarshalArrow() : (*j.frame)->MarshalJSON();
        if (encoded.ok()) {
          j.bytes = std::move(encoded).value();
        } else {
          // The other frames are still encoded: which error is reported is decided later, by frame
          // order and not by time.
          j.err = encoded.error();
        }
        if (release_frames) j.frame->reset();
      }
    }
  };
  // A helper's exception, for the calling thread to throw again as if it
  // had encoded that frame itself (a plugin failure keeps its own stack).
  std::mutex mu;
  std::exception_ptr thrown;
  // Stops and awaits the helpers even when work() throws on the calling thread. They use jobs,
  // next, mu and thrown by reference, so this must be declared after those locals, to be destroyed
  // before them. Moving the counter to the end prevents new takes; frames already taken are
  // finished.
  struct Helpers {
    Helpers(std::atomic<std::size_t>& n, std::size_t e) : next(n), end(e) {}
    std::atomic<std::size_t>& next;
    std::size_t end;
    core::TaskGroup group;
    void Join() {
      next.store(end, std::memory_order_relaxed);
      group.Wait();
    }
    ~Helpers() { Join(); }
  } pool(next, jobs.size());
  for (unsigned h = 0; h < helpers; ++h) {
    const bool started = pool.group.TryRun([&] {
      try {
        work();
      } catch (...) {
        // The answer is lost, so the other threads are kept from taking more frames.
        next.store(jobs.size(), std::memory_order_relaxed);
        std::lock_guard<std::mutex> lk(mu);
        if (!thrown) thrown = std::current_exception();
      }
    });
    if (!started) break;  // no more workers: the ones there are share the work
  }
  work();
  // Must come before thrown is read: after it no helper can write there, so the read needs no
  // lock. The destructor's second Join then finds nothing to wait for.
  pool.Join();
  if (thrown) std::rethrow_exception(thrown);
}

// An unknown format fails before a frame is touched, a null frame before anything is encoded. When
// a frame fails to encode, out may already hold the responses that come before it.
core::Error EncodeQueryDataResponse(QueryDataResponse& resp, DataFrameFormat format, bool release_frames,
                                    pluginv2::QueryDataResponse* out) {
  if (format != DataFrameFormat::ARROW && format != DataFrameFormat::JSON) {
    return core::NewError("unsupported data frame format");
  }
  std::vector<FrameJob> jobs;
  for (auto& [ref_id, dr] : resp.Responses) {
    for (auto& frame : dr.Frames) {
      if (!frame) return core::NewError("frame can not be nil");
      // Set before encoding, since the id is part of the encoded frame. A frame with an id of its
      // own keeps it.
      if (frame->RefID.empty()) frame->RefID = ref_id;
      jobs.push_back(FrameJob{&frame, {}, {}});
    }
  }
  EncodeFrames(jobs, format, release_frames);
  auto* responses = out->mutable_responses();
  std::size_t job = 0;
  for (auto& [ref_id, dr] : resp.Responses) {
    pluginv2::DataResponse pdr;
    // Counts slots and leaves the frames alone, for they are null by now if they were released.
    // job runs on across responses, in step with the walk that filled jobs.
    for (std::size_t i = 0; i < dr.Frames.size(); ++i, ++job) {
      if (jobs[job].err) return jobs[job].err;
      pdr.add_frames(std::move(jobs[job].bytes));
    }
    pdr.set_format(static_cast<pluginv2::DataFrameFormat>(format));
    // An error without a valid status gets one derived from the error; an error with status 400
    // keeps 400. Without an error, 0 becomes 200, while an invalid status such as 700 is not sent
    // and the field stays 0.
    int status = dr.Status;
    if (dr.Error) {
      pdr.set_error(dr.Error.message());
      if (!experimental::status::IsValidStatus(status))
        status = experimental::status::StatusFromError(dr.Error);
    }
    if (experimental::status::IsValidStatus(status)) {
      pdr.set_status(status);
    } else if (status == 0) {
      pdr.set_status(200);
    }
    pdr.set_errorsource(dr.ErrorSource.raw());
    (*responses)[ref_id] = std::move(pdr);
  }
  return core::Error();
}
}  // namespace

core::Error QueryDataResponseToProto(QueryDataResponse& resp, DataFrameFormat format,
                                     pluginv2::QueryDataResponse* out) {
  // The frames stay in place, so the same response can be encoded again.
  return EncodeQueryDataResponse(resp, format, false, out);
}

core::Error QueryDataResponseToProto(QueryDataResponse&& resp, DataFrameFormat format,
                                     pluginv2::QueryDataResponse* out) {
  // resp keeps its lists at their length, but with null pointers in them once the frames are
  // encoded.
  return EncodeQueryDataResponse(resp, format, true, out);
}

core::Error CheckHealthResultToProto(const CheckHealthResult& res, pluginv2::CheckHealthResponse* out) {
  int s = static_cast<int>(res.Status);
  // Checked as a number before the cast; on failure out is left as it was.
  if (s < 0 || s > 2) return core::NewError("invalid health status " + std::to_string(s));
  out->set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(res.Status));
  out->set_message(res.Message);
  out->set_jsondetails(res.JSONDetails);
  return core::Error();
}

void CallResourceResponseToProto(const CallResourceResponse& res, pluginv2::CallResourceResponse* out) {
  out->set_code(res.Status);
  for (const auto& [k, vs] : res.Headers) {
    // Looking up the name creates its entry, so a header without values is still passed on.
    auto& list = (*out->mutable_headers())[k];
    for (const auto& v : vs) list.add_values(v);
  }
  out->set_body(res.Body);
}

}  // namespace sdk::backend
