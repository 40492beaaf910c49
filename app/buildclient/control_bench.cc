// What a core costs once its user log has closed under a client that still read UserLogStream: a
// stream that ended must leave nothing polling behind it, so the processor time over the next ten
// seconds is the idle core's. Printed as a figure, never asserted.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/buildclient/quarl.h"
#include "app/userlogger/userlogger.h"
#include "kivo/grpcservice/grpcservice.grpc.pb.h"
#include "kivo/proxy/freedom/freedom.pb.h"

namespace quarl::buildclient {
namespace {

namespace fs = std::filesystem;
namespace pb = kivo::grpcservice;

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void BM_CpuAfterUserLogCloses(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "control_bench_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string socket = tmpl + "/grpc.sock";
  for (auto _ : state) {
    kivo::TmConfig config;
    config.mutable_grpc()->set_address(socket);
    config.mutable_grpc_service();
    config.mutable_user_log()->set_enable(true);
    auto* direct = config.mutable_outbound()->add_outbound_handlers();
    direct->set_tag("direct");
    direct->mutable_protocol()->PackFrom(kivo::proxy::freedom::FreedomConfig());
    auto c = NewQuarl(config);
    if (!c || (*c)->Start() || !(*c)->user_logger) {
      state.SkipWithError("the core did not start");
      break;
    }
    auto stub = pb::GrpcService::NewStub(
        grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    auto logs = stub->UserLogStream(&ctx, {});
    (*c)->user_logger->Close();
    kivo::userlogger::UserLogMessage m;
    while (logs->Read(&m)) {
    }
    grpc::Status end = logs->Finish();
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double spent = ProcessCpuSeconds() - before;
    state.counters["stream_ok"] = end.ok() ? 1 : 0;
    state.counters["cpu_s_in_10s"] = spent;
    (*c)->Close();
  }
  ProcessCore().Stop();
  fs::remove_all(tmpl);
}
BENCHMARK(BM_CpuAfterUserLogCloses)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quarl::buildclient
