/*
 * Runs the unary awaitable and the server stream against an in-process gRPC server on a
 * Unix-domain socket, with a `FakeLoop` as the client's loop. The RPCs run on gRPC's real threads,
 * but results and time-outs take effect when a test runs or advances the loop. Most tests
 * therefore synchronise twice: they wait until the fake server has seen the call or stream, then
 * run the loop until the result has arrived.
 */
#include "ui/runtime/grpc_bridge/grpc_bridge.h"

#include "ui/runtime/fake_loop.h"
#include "ui/runtime/grpc_bridge/testing/fake_grpc_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::grpc_bridge {
namespace {

using namespace std::chrono_literals;
namespace gs = kivo::grpcservice;
using quarl::Result;
using runtime::FakeLoop;
using runtime::Lifetime;
using runtime::Task;

// Servers, stubs and streams are locals of the test bodies, so they are destroyed before
// `TearDown` removes the directory and before `loop_` goes.
class GrpcBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/grpc-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/grpc.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<grpc_testing::FakeGrpcService> Serve() {
    auto fake = std::make_unique<grpc_testing::FakeGrpcService>(socket_);
    EXPECT_TRUE(fake->Ok());
    return fake;
  }
  std::unique_ptr<gs::GrpcService::Stub> Client() {
    return gs::GrpcService::NewStub(OpenUnixChannel(socket_));
  }

  FakeLoop loop_;
  std::string dir_;
  std::string socket_;
};

// `stub` and `out` are raw pointers kept in the coroutine's frame, so both have to outlive the
// task. `*out` is assigned after the await has resumed, on success and on failure; an empty
// optional thus means that the task has not resumed, which the tests for dropped answers rely on.
Task<void> Rtt(gs::GrpcService::Stub* stub, std::optional<Result<gs::RttTestResponse>>* out) {
  auto send = [stub](grpc::ClientContext* c, const gs::RttTestRequest* q, gs::RttTestResponse* p,
                     Done done) { stub->async()->RttTest(c, q, p, std::move(done)); };
  gs::RttTestRequest request;
  request.set_addr("127.0.0.1");
  request.set_port(443);
  *out = co_await Unary<gs::RttTestResponse>(send, request);
}

TEST_F(GrpcBridgeTest, UnaryCallResumesOnTheLoopWithTheAnswer) {
  auto fake = Serve();
  fake->SetRtt(42);
  auto stub = Client();
  Lifetime life;
  std::optional<Result<gs::RttTestResponse>> got;
  runtime::Spawn(loop_, life.Ref(), Rtt(stub.get(), &got));
  EXPECT_FALSE(got.has_value());  // nothing completes inside the call
  ASSERT_TRUE(loop_.RunUntil([&] { return got.has_value(); }));
  ASSERT_TRUE(got->has_value()) << got->error().Message();
  EXPECT_EQ((*got)->ping(), 42u);
  auto requests = fake->Requests<gs::RttTestRequest>("RttTest");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].addr(), "127.0.0.1");
  EXPECT_EQ(requests[0].port(), 443u);
}

TEST_F(GrpcBridgeTest, FailuresCarryTheCodeAndTheServersText) {
  // `fail` may be set only together with `serve`: the loop below dereferences `fake` to script the
  // failure, and without a server it is null.
  struct Case {
    const char* name;
    bool serve;
    std::optional<grpc::Status> fail;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {"failed by the server", true,
       grpc::Status(grpc::StatusCode::INTERNAL, "failed to UpdateGeo"),
       "INTERNAL: failed to UpdateGeo"},
      {"code without text", true, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""),
       "UNIMPLEMENTED"},
      {"no server on the socket", false, std::nullopt, "UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the second case's server is gone and nothing listens on the
    // path when the third case calls.
    std::unique_ptr<grpc_testing::FakeGrpcService> fake;
    if (c.serve) fake = Serve();
    if (c.fail) fake->Fail("RttTest", *c.fail);
    auto stub = Client();
    Lifetime life;
    std::optional<Result<gs::RttTestResponse>> got;
    runtime::Spawn(loop_, life.Ref(), Rtt(stub.get(), &got));
    ASSERT_TRUE(loop_.RunUntil([&] { return got.has_value(); }));
    ASSERT_FALSE(got->has_value());
    // `rfind` with start 0 can match only at the beginning, so this is a starts-with test. The
    // connection failure needs it, as the rest of that text is gRPC's wording.
    EXPECT_EQ(got->error().Message().rfind(c.text_prefix, 0), 0u) << got->error().Message();
    if (c.text_prefix == "INTERNAL: failed to UpdateGeo") {
      EXPECT_EQ(got->error().Message(), c.text_prefix);
    }
  }
}

TEST_F(GrpcBridgeTest, AStalledServerFailsTheCallAfterThreeSecondsOfLoopTime) {
  auto fake = Serve();
  fake->Stall("RttTest");
  auto stub = Client();
  Lifetime life;
  std::optional<Result<gs::RttTestResponse>> got;
  runtime::Spawn(loop_, life.Ref(), Rtt(stub.get(), &got));
  // The call goes out although the loop has not run since `Spawn`, so its deadline counts from the
  // loop's present time.
  ASSERT_TRUE(fake->WaitForCalls("RttTest", 1));
  // 2999 ms is one short of `kCallTimeout`; the next 1 ms brings the clock to 3000 and fires the
  // timer, which sets `timed_out` and cancels the call.
  loop_.Advance(2999ms);
  loop_.RunUntilIdle();
  EXPECT_FALSE(got.has_value());
  loop_.Advance(1ms);
  // The cancellation still has to come back through a gRPC thread, so the loop runs until it is
  // posted. `timed_out` then makes `await_resume` return the fixed text checked below instead of
  // gRPC's CANCELLED status.
  ASSERT_TRUE(loop_.RunUntil([&] { return got.has_value(); }));
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Message(), "DEADLINE_EXCEEDED: no answer from the core in time");
  EXPECT_EQ(loop_.PendingTimers(), 0);
}

TEST_F(GrpcBridgeTest, AnAnswerAfterTheOwnerHasGoneTouchesNothing) {
  auto fake = Serve();
  fake->Stall("RttTest");
  auto stub = Client();
  std::optional<Result<gs::RttTestResponse>> got;
  {
    // The task is tied to `life`, so leaving this block ends its owner while the call is still
    // stalled at the server.
    Lifetime life;
    runtime::Spawn(loop_, life.Ref(), Rtt(stub.get(), &got));
    ASSERT_TRUE(fake->WaitForCalls("RttTest", 1));
  }
  fake->Release();
  // The completion still arrives on the loop; it ends the task without resuming it.
  loop_.Advance(3s);
  // Gives gRPC's thread up to 50 waits of 10 ms, half a second in all, to post the completion, and
  // stops early once `RunUntilIdle` reports work done. No condition can be awaited, since `got` is
  // expected to stay empty.
  for (int i = 0; i < 50 && loop_.RunUntilIdle() == 0; ++i) {
    loop_.RunUntil([] { return false; }, 10ms);
  }
  EXPECT_FALSE(got.has_value());
}

// The call of `Rtt`, with a signal once gRPC's completion has returned.
Task<void> RttSignalled(gs::GrpcService::Stub* stub, std::shared_ptr<std::promise<void>> returned,
                        std::optional<Result<gs::RttTestResponse>>* out) {
  // The promise sits in a `shared_ptr` because `std::function` needs a copyable callable, and
  // because the completion may run after the task has gone.
  auto send = [stub, returned](grpc::ClientContext* c, const gs::RttTestRequest* q,
                               gs::RttTestResponse* p, Done done) {
    stub->async()->RttTest(c, q, p, [done = std::move(done), returned](grpc::Status status) {
      // `done` comes first: it posts to the loop's link, so once `returned` is set that attempt is
      // over and the test can check its effect without a race.
      done(std::move(status));
      returned->set_value();
    });
  };
  *out = co_await Unary<gs::RttTestResponse>(send, gs::RttTestRequest());
}

TEST_F(GrpcBridgeTest, AnAnswerAfterTheLoopHasGoneIsDropped) {
  auto fake = Serve();
  fake->Stall("RttTest");
  auto stub = Client();
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> completion = returned->get_future();
  std::optional<Result<gs::RttTestResponse>> got;
  {
    auto loop = std::make_unique<FakeLoop>();
    // `life` is still alive when the loop is reset, so it is the missing loop, not a missing
    // owner, that has to stop the answer.
    Lifetime life;
    runtime::Spawn(*loop, life.Ref(), RttSignalled(stub.get(), returned, &got));
    ASSERT_TRUE(fake->WaitForCalls("RttTest", 1));
    // The loop goes while the call is still out.
    loop.reset();
  }
  fake->Release();
  // gRPC's thread runs the completion against the gone loop: it must neither post into freed
  // memory nor resume the task.
  ASSERT_EQ(completion.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(got.has_value());
}

std::unique_ptr<ServerStream<gs::CommunicateMessage>> OpenCommunicate(FakeLoop& loop,
                                                                      gs::GrpcService::Stub* stub) {
  auto start = [stub](grpc::ClientContext* c, const gs::CommunicateRequest* q,
                      grpc::ClientReadReactor<gs::CommunicateMessage>* r) {
    stub->async()->Communicate(c, q, r);
  };
  return ServerStream<gs::CommunicateMessage>::Open(loop, start, gs::CommunicateRequest());
}

TEST_F(GrpcBridgeTest, AServerStreamDeliversInOrderAndReportsAFailedEnd) {
  auto fake = Serve();
  auto stub = Client();
  auto stream = OpenCommunicate(loop_, stub.get());
  std::vector<int64_t> ids;
  bool done = false;
  std::string error;
  // Listeners attached after `Open` miss nothing, because values and the end are posted to the
  // loop, which first runs in `RunUntil` below.
  stream->Values().Listen(
      [&](const gs::CommunicateMessage& m) { ids.push_back(m.handler_updated().id()); });
  stream->Values().OnDone([&] { done = true; });
  stream->OnError([&](const quarl::Error& e) { error = e.Message(); });
  // `Push` reaches the streams open at that moment; a value pushed before the server has
  // registered this one would be lost.
  ASSERT_TRUE(fake->WaitForStreams("Communicate", 1));
  for (int64_t id : {7, 8, 9}) {
    gs::CommunicateMessage m;
    m.mutable_handler_updated()->set_id(id);
    fake->Push("Communicate", m);
  }
  ASSERT_TRUE(loop_.RunUntil([&] { return ids.size() == 3; }));
  EXPECT_EQ(ids, (std::vector<int64_t>{7, 8, 9}));
  EXPECT_TRUE(stream->Active());
  fake->EndStreams("Communicate", grpc::Status(grpc::StatusCode::UNAVAILABLE, "core stopped"));
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  EXPECT_EQ(error, "UNAVAILABLE: core stopped");
  ASSERT_TRUE(stream->Failure().has_value());
  EXPECT_EQ(grpc_bridge::CodeOf(*stream->Failure()), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(stream->Active());
}

// A CANCELLED status from the server differs from a local `Cancel()`: the link still points at the
// stream, so it is delivered as a failure with its code, followed by the end.
TEST_F(GrpcBridgeTest, AStreamCancelledByTheServerCarriesCodeOne) {
  auto fake = Serve();
  auto stub = Client();
  auto stream = OpenCommunicate(loop_, stub.get());
  bool done = false;
  stream->Values().OnDone([&] { done = true; });
  ASSERT_TRUE(fake->WaitForStreams("Communicate", 1));
  fake->EndStreams("Communicate", grpc::Status::CANCELLED);
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  ASSERT_TRUE(stream->Failure().has_value());
  EXPECT_EQ(grpc_bridge::CodeOf(*stream->Failure()), grpc::StatusCode::CANCELLED);
  // An error made elsewhere carries no code.
  EXPECT_EQ(grpc_bridge::CodeOf(quarl::errors::New("CANCELLED")), std::nullopt);
}

TEST_F(GrpcBridgeTest, AScriptedStreamDeliversUntilItsReaderLetsGo) {
  using Stream = grpc_bridge::ServerStream<gs::CommunicateMessage>;
  auto [stream, link] = Stream::Scripted();
  std::vector<int64_t> ids;
  std::string error;
  bool done = false;
  stream->Values().Listen(
      [&](const gs::CommunicateMessage& m) { ids.push_back(m.handler_updated().id()); });
  stream->OnError([&](const quarl::Error& e) { error = e.Message(); });
  stream->Values().OnDone([&] { done = true; });
  gs::CommunicateMessage m;
  m.mutable_handler_updated()->set_id(1);
  Stream::Push(*link, m);
  Stream::Finish(*link, quarl::errors::New("UNAVAILABLE: x"));
  EXPECT_EQ(ids, std::vector<int64_t>{1});
  EXPECT_EQ(error, "UNAVAILABLE: x");
  EXPECT_TRUE(done);

  auto [second, second_link] = Stream::Scripted();
  int seen = 0;
  second->Values().Listen([&](const gs::CommunicateMessage&) { ++seen; });
  // Clears the link's `stream` pointer, which is what turns later pushes into no-ops; the link
  // itself stays alive through `second_link`.
  second->Cancel();
  Stream::Push(*second_link, m);
  EXPECT_EQ(seen, 0);
  second.reset();
  Stream::Push(*second_link, m);  // the stream is gone: dropped, nothing touched
  Stream::Finish(*second_link, std::nullopt);
}

TEST_F(GrpcBridgeTest, ANormalEndClosesWithoutAnError) {
  auto fake = Serve();
  auto stub = Client();
  auto stream = OpenCommunicate(loop_, stub.get());
  bool done = false;
  bool failed = false;
  stream->Values().OnDone([&] { done = true; });
  stream->OnError([&](const quarl::Error&) { failed = true; });
  ASSERT_TRUE(fake->WaitForStreams("Communicate", 1));
  fake->EndStreams("Communicate", grpc::Status::OK);
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(stream->Failure().has_value());
}

TEST_F(GrpcBridgeTest, CancellingEndsTheCallAtTheServerAndDeliversNothingMore) {
  auto fake = Serve();
  auto stub = Client();
  auto stream = OpenCommunicate(loop_, stub.get());
  int values = 0;
  bool done = false;
  stream->Values().Listen([&](const gs::CommunicateMessage&) { ++values; });
  stream->Values().OnDone([&] { done = true; });
  ASSERT_TRUE(fake->WaitForStreams("Communicate", 1));
  gs::CommunicateMessage m;
  m.mutable_subscription_update();
  fake->Push("Communicate", m);
  // The loop has not run since the push, so the value may already be queued there. Cancelling
  // clears the pointer that the queued closure looks at, and the value is dropped when the closure
  // runs.
  stream->Cancel();
  EXPECT_FALSE(stream->Active());
  // Zero open streams at the server shows that the cancellation crossed the socket, not just that
  // the client stopped listening.
  ASSERT_TRUE(fake->WaitForStreams("Communicate", 0));
  fake->Push("Communicate", m);
  loop_.RunUntil([] { return false; }, 50ms);
  EXPECT_EQ(values, 0);
  EXPECT_FALSE(done);
  // Destroying a stream that is still open cancels it too.
  auto second = OpenCommunicate(loop_, stub.get());
  ASSERT_TRUE(fake->WaitForStreams("Communicate", 1));
  second.reset();
  EXPECT_TRUE(fake->WaitForStreams("Communicate", 0));
}

}  // namespace
}  // namespace corvane::grpc_bridge
