/*
 * Drives DataAdapter through a real gRPC server and client stub, and checks what a handler's
 * outcome looks like to the host. A test picks the outcome by setting the handler's mode before it
 * calls; the handler may leave promises or encoded frames behind for the test to compare with. The
 * fixture builds a new handler, adapter, server and stub for each test, so no mode or spent
 * promise carries over. The last checks call ToGRPCStatus directly, without the server.
 */
#include "sdk/backend/adapters.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "backend.grpc.pb.h"
#include "sdk/backend/grpc_context.h"
#include "sdk/backend/log/log.h"
#include "sdk/data/field_type.h"
#include "sdk/data/frame.h"
#include "sdk/experimental/status/status.h"
#include "status.pb.h"

namespace sdk::backend {
namespace {

// The mode is atomic because the test thread sets it while calls are served on other threads. A
// number without a case of its own, 0 among them, takes the default branch.
struct Behaviour : Handlers {
  std::atomic<int> mode{0};
  // A promise can be set once, so mode 2 serves a single call in the life of a handler; a second
  // would throw at set_value.
  std::promise<void> waiting;
  std::promise<bool> saw_cancel;
  std::vector<std::vector<std::string>> large_arrow;  // mode 4's frames, per refId
  QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest* req) override {
    switch (mode.load()) {
      case 1:
        throw std::runtime_error("boom");
      case 5:
        throw data::ContractViolation("bad column");
      case 2: {
        // Waits for the host to give up on the call.
        std::promise<void> ended;
        auto reg = ctx.OnDone([&] { ended.set_value(); });
        // Told after the OnDone callback is in place, so that the cancel this sets off finds it
        // registered.
        waiting.set_value();
        ended.get_future().wait();
        saw_cancel.set_value(core::Is(ctx.Err(), core::Canceled()));
        return {nullptr, ctx.Err()};
      }
      case 3:
        return {nullptr, experimental::status::DownstreamErrorf("remote said no")};
      case 4: {
        // A large answer: frames big enough to leave without a copy, and
        // small ones between them.
        auto resp = std::make_shared<QueryDataResponse>();
        for (const char* ref : {"A", "B"}) {
          DataResponse& dr = resp->Responses[ref];
          // The values are doubles of eight bytes: 100000 rows make 800000 bytes, 2000 make 16000,
          // and the frame of no rows covers an empty column.
          for (std::size_t rows : {100000u, 3u, 0u, 2000u}) {
            std::vector<double> v(rows);
            for (std::size_t i = 0; i < rows; i++) v[i] = static_cast<double>(i) * 0.5;
            dr.Frames.push_back(data::NewFrame(std::string(ref) + std::to_string(rows),
                                               {data::NewField("Value", std::nullopt, std::move(v))}));
          }
          // One entry per refId in loop order: index 0 holds A's frames and index 1 holds B's.
          // They are kept as bytes, so the test needs no hold on the frames.
          large_arrow.push_back({});
          for (const auto& f : dr.Frames) {
            f->RefID = ref;  // as the adapter sets it before encoding
            large_arrow.back().push_back(*f->MarshalArrow());
          }
        }
        // A leaves its status unset and should arrive as 200; B's own 206 must come through
        // unchanged.
        resp->Responses["B"].Status = 206;
        return {resp, {}};
      }
      default: {
        auto resp = std::make_shared<QueryDataResponse>();
        for (const auto& q : req->Queries) resp->Responses[q.RefID] = DataResponse{};
        return {resp, {}};
      }
    }
  }
};

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetDefaultWriter([](std::string_view) {});
    handler_ = std::make_shared<Behaviour>();
    data_ = std::make_unique<DataAdapter>(handler_);
    grpc::ServerBuilder b;
    b.RegisterService(data_.get());
    server_ = b.BuildAndStart();
    // No port is opened: the stub reaches the server inside the process.
    stub_ = pluginv2::Data::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  void TearDown() override { server_->Shutdown(); }

  // A ClientContext is good for one call, so each query without a context of its own gets a new
  // one. A test passes its own when it has to cancel the call.
  grpc::Status Query(pluginv2::QueryDataResponse* resp, grpc::ClientContext* ctx = nullptr) {
    grpc::ClientContext local;
    pluginv2::QueryDataRequest req;
    req.add_queries()->set_refid("A");
    return stub_->QueryData(ctx ? ctx : &local, req, resp);
  }

  // The order matters: members are destroyed in reverse, so the stub and the server go before the
  // service the server has registered.
  std::shared_ptr<Behaviour> handler_;
  std::unique_ptr<DataAdapter> data_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pluginv2::Data::Stub> stub_;
};

TEST_F(AdapterTest, ExceptionBecomesPanicStatusAndServingGoesOn) {
  struct Case {
    int mode;
    const char* what;
    bool raised_at;  // the plugin's own failures carry where they were raised
  } cases[] = {{1, "boom", false}, {5, "bad column", true}};
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    log::SetDefaultWriter([&](std::string_view l) { lines.emplace_back(l); });
    handler_->mode = c.mode;
    pluginv2::QueryDataResponse resp;
    grpc::Status s = Query(&resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), std::string("panic triggered: ") + c.what);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find("\"@message\":\"panic triggered\""), std::string::npos);
    EXPECT_NE(lines[0].find(std::string("\"error\":\"") + c.what + "\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"stack\":\""), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("Behaviour::QueryData") != std::string::npos, c.raised_at)
        << "only a failure raised by the plugin shows where: " << lines[0];
    // The writer above refers to lines, which ends with this iteration, so it is replaced before
    // the next query.
    log::SetDefaultWriter([](std::string_view) {});
    handler_->mode = 0;
    EXPECT_TRUE(Query(&resp).ok());
    EXPECT_EQ(resp.responses().at("A").status(), 200);
  }
}

TEST_F(AdapterTest, LargeAnswerArrivesWhole) {
  handler_->mode = 4;
  pluginv2::QueryDataResponse resp;
  grpc::ClientContext ctx;
  pluginv2::QueryDataRequest req;
  grpc::Status s = stub_->QueryData(&ctx, req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(resp.responses_size(), 2);
  const auto& a = resp.responses().at("A");
  const auto& b = resp.responses().at("B");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(b.status(), 206);
  // Two entries mean the handler ran once; a second run would have added two more.
  ASSERT_EQ(handler_->large_arrow.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(a.frames().begin(), a.frames().end()), handler_->large_arrow[0]);
  EXPECT_EQ(std::vector<std::string>(b.frames().begin(), b.frames().end()), handler_->large_arrow[1]);
}

TEST_F(AdapterTest, HostCancellationReachesTheHandler) {
  handler_->mode = 2;
  // Query blocks this thread until the call is over, so the cancel has to come from a second
  // thread.
  grpc::ClientContext ctx;
  // A cancel before the call reaches the handler would never show there.
  std::thread canceller([&] {
    handler_->waiting.get_future().wait();
    ctx.TryCancel();
  });
  pluginv2::QueryDataResponse resp;
  grpc::Status s = Query(&resp, &ctx);
  canceller.join();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::CANCELLED);
  // The client's CANCELLED says nothing of the handler, which may still be running when Query
  // returns. Waiting on the promise shows that the cancel got as far as the handler's context.
  EXPECT_TRUE(handler_->saw_cancel.get_future().get()) << "the handler's context ends as cancelled";
}

TEST_F(AdapterTest, ErrorSourceTravelsAsStatusDetail) {
  handler_->mode = 3;
  pluginv2::QueryDataResponse resp;
  grpc::Status s = Query(&resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "remote said no");
  google::rpc::Status details;
  // The details are a serialized google.rpc.Status, whose own details hold the ErrorInfo packed as
  // an Any: hence two parses.
  ASSERT_TRUE(details.ParseFromString(s.error_details()));
  ASSERT_EQ(details.details_size(), 1);
  EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");
  google::rpc::ErrorInfo info;
  ASSERT_TRUE(info.ParseFromString(details.details(0).value()));
  EXPECT_EQ(info.metadata().at("errorSource"), "downstream");

  // A plain error stays plain.
  grpc::Status plain = ToGRPCStatus(core::NewError("x"));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(plain.error_details().empty());
  EXPECT_EQ(ToGRPCStatus(Unimplemented()).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace sdk::backend
