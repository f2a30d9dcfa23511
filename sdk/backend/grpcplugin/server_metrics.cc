/*
 * Counts and times gRPC server calls through an interceptor. The factory hands gRPC a new
 * interceptor for each call, which works out its service, method and type labels once, at
 * construction. As the call moves on, gRPC invokes the interceptor at hook points, and it updates
 * metric families shared by the whole process. The start time taken when the initial metadata
 * arrives is read back when the status is sent, which gives the call's duration.
 */
#include <google/protobuf/descriptor.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "sdk/backend/grpcplugin/grpcplugin.h"
#include "sdk/backend/metrics/metrics.h"

namespace sdk::backend::grpcplugin {
namespace {

using HP = grpc::experimental::InterceptionHookPoints;

// References into the registry, which owns the families; it has to outlive every use of this
// struct.
struct Families {
  prometheus::Family<prometheus::Counter>& started;
  prometheus::Family<prometheus::Counter>& handled;
  prometheus::Family<prometheus::Counter>& received;
  prometheus::Family<prometheus::Counter>& sent;
  prometheus::Family<prometheus::Histogram>& seconds;
};

// Registers the families on the first call and returns the same ones afterwards. Initialization of
// a local static is thread-safe, so concurrent first calls still register once. The struct is
// never deleted, so calls still running at process exit can use it.
Families& F() {
  static Families* f = [] {
    auto& r = metrics::DefaultRegistry();
    return new Families{
        prometheus::BuildCounter()
            .Name("grpc_server_started_total")
            .Help("Total number of RPCs started on the server.")
            .Register(r),
        prometheus::BuildCounter()
            .Name("grpc_server_handled_total")
            .Help("Total number of RPCs completed on the server, regardless of success or failure.")
            .Register(r),
        prometheus::BuildCounter()
            .Name("grpc_server_msg_received_total")
            .Help("Total number of RPC stream messages received on the server.")
            .Register(r),
        prometheus::BuildCounter()
            .Name("grpc_server_msg_sent_total")
            .Help("Total number of gRPC stream messages sent by the server.")
            .Register(r),
        prometheus::BuildHistogram()
            .Name("grpc_server_handling_seconds")
            .Help("Histogram of response latency (seconds) of gRPC that had been application-level handled "
                  "by the "
                  "server.")
            .Register(r),
    };
  }();
  return *f;
}

// The text becomes the grpc_code label, so changing a spelling starts a new time series. A code
// outside the enumeration shares "Unknown" with UNKNOWN.
const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// The call type the service's definition declares, which is what the
// client calls. gRPC reports the shape the server runs a method in, and a
// unary method served as a streamed unary one (to write its answer itself)
// runs as a bidirectional stream.
const char* DeclaredType(const std::string& full_method, grpc::experimental::ServerRpcInfo::Type served) {
  std::string name = full_method.empty() ? full_method : full_method.substr(1);  // "/pkg.Service/Method"
  // The descriptor pool separates the method with a dot, so "/pkg.Service/Method" is looked up as
  // "pkg.Service.Method".
  std::replace(name.begin(), name.end(), '/', '.');
  if (const auto* m = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name)) {
    if (m->client_streaming()) return m->server_streaming() ? "bidi_stream" : "client_stream";
    return m->server_streaming() ? "server_stream" : "unary";
  }
  // Reached when the pool has no descriptor for the method; the shape gRPC serves it in is then
  // the best answer left.
  switch (served) {
    case grpc::experimental::ServerRpcInfo::Type::UNARY:
      return "unary";
    case grpc::experimental::ServerRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case grpc::experimental::ServerRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    default:
      return "bidi_stream";
  }
}

class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(grpc::experimental::ServerRpcInfo* info) {
    std::string full = info->method() ? info->method() : "";
    std::size_t slash = full.rfind('/');
    // In "/pkg.Service/Method" the last slash is at 12, so the service is the 11 characters from
    // index 1, "pkg.Service", and the method is "Method". With no slash past index 0, the whole
    // string becomes the method and the service stays empty.
    if (slash != std::string::npos && slash > 0) {
      service_ = full.substr(1, slash - 1);
      method_ = full.substr(slash + 1);
    } else {
      method_ = full;
    }
    type_ = DeclaredType(full, info->type());
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    // One batch can carry several hook points, such as a unary reply's message and status
    // together, so each is tested on its own rather than in an else chain.
    Families& f = F();
    if (m->QueryInterceptionHookPoint(HP::POST_RECV_INITIAL_METADATA)) {
      start_ = std::chrono::steady_clock::now();
      f.started.Add(Labels()).Increment();
    }
    // The message is null when a read ends without one, as at the end of a client's stream; that
    // must not count as received.
    if (m->QueryInterceptionHookPoint(HP::POST_RECV_MESSAGE) && m->GetRecvMessage() != nullptr) {
      f.received.Add(Labels()).Increment();
    }
    if (m->QueryInterceptionHookPoint(HP::PRE_SEND_MESSAGE)) {
      f.sent.Add(Labels()).Increment();
    }
    if (m->QueryInterceptionHookPoint(HP::PRE_SEND_STATUS)) {
      auto labels = Labels();
      // Labels() returns a fresh map, so the code is added to this copy alone and the histogram
      // below stays free of it.
      labels["grpc_code"] = CodeName(m->GetSendStatus().error_code());
      f.handled.Add(labels).Increment();
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      // Add returns the existing histogram when the labels are already known. Bounds are upper
      // limits in seconds: a call of 0.03 s lands in the 0.05 bucket, and one above 10 s in the
      // implicit last bucket.
      f.seconds
          .Add(Labels(), prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                 2.5, 5, 10})
          .Observe(secs);
    }
    // Hands the batch back to gRPC; without it the call would stall here.
    m->Proceed();
  }

 private:
  std::map<std::string, std::string> Labels() const {
    return {{"grpc_type", type_}, {"grpc_service", service_}, {"grpc_method", method_}};
  }
  std::string service_;
  std::string method_;
  std::string type_;
  // Replaced once the initial metadata arrives; until then it holds the construction time.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class Factory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // gRPC takes ownership of the returned interceptor and deletes it with the call.
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new MetricsInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerMetricsInterceptorFactory() {
  F();  // the families exist from start, before the first call
  return std::make_unique<Factory>();
}

}  // namespace sdk::backend::grpcplugin
