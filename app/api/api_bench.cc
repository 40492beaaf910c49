// Decoding a pasted body of 5,000 share links: through the API server's Decode over its Unix socket
// with mutual TLS, as the desktop asks for it, beside the in-process decoder the RPC calls. The
// ratio of the two is the cost of the frame (TLS, gRPC, the copies of the request and answer).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/api/api.h"
#include "app/util/decode/decode.h"
#include "common/protocol/tls/cert/cert.h"
#include "kivo/api/api.grpc.pb.h"

namespace {

namespace pb = kivo::api;
constexpr int kLinks = 5000;

std::string Body() {
  std::string out;
  for (int i = 0; i < kLinks; ++i) {
    std::string n = std::to_string(i);
    if (i % 2 == 0) {
      out += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@n" + n +
             ".example.com:443?encryption=none&security=reality&sni=www.example.com&fp=chrome&pbk="
             "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&sid=6ba85179e30d4fc2&type=tcp#Node%20" +
             n + "\n";
    } else {
      out += "trojan://pass" + n + "@n" + n +
             ".example.com:443?sni=t.example.com&type=ws&path=%2Fws&host=h.example.com#Trojan%20" +
             n + "\n";
    }
  }
  return out;
}

const std::string& TheBody() {
  static const std::string b = Body();
  return b;
}

void InProcess(benchmark::State& state) {
  for (auto _ : state) {
    auto r = quarl::util::Decode(TheBody(), {});
    if (!r || r->Configs.size() != kLinks) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Served {
  std::unique_ptr<quarl::api::Api> api;
  std::unique_ptr<pb::Api::Stub> stub;
  std::string folder;
};

// Never destroyed: the server's threads and the core it posts to end with the process.
Served& Server() {
  static Served& s = *new Served([] {
    Served out;
    out.folder =
        std::filesystem::temp_directory_path() / ("api_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(out.folder);
    // The server lives until the process ends; its folder need not outlive it.
    static std::string folder = out.folder;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    auto now = std::chrono::system_clock::now();
    auto id = quarl::cert::Generate(nullptr, {quarl::cert::NotBefore(now - std::chrono::hours(1)),
                                              quarl::cert::NotAfter(now + std::chrono::hours(1))});
    auto [cert, key] = id->ToPEM();
    pb::ApiServerConfig config;
    config.set_listen_addr(out.folder + "/quarlapi.sock");
    config.set_client_cert(cert);
    auto api = quarl::api::StartApiServer(config);
    if (!api) return out;
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = (*api)->CertificatePem();
    o.pem_private_key = key;
    o.pem_cert_chain = cert;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("quarlapi");
    args.SetMaxReceiveMessageSize(-1);
    out.stub = pb::Api::NewStub(
        grpc::CreateCustomChannel("unix:" + config.listen_addr(), grpc::SslCredentials(o), args));
    out.api = std::move(*api);
    return out;
  }());
  return s;
}

void ThroughTheRpc(benchmark::State& state) {
  Served& s = Server();
  if (!s.stub) {
    state.SkipWithError("the server did not start");
    return;
  }
  pb::DecodeRequest req;
  req.set_data(TheBody());
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::DecodeResponse out;
    auto status = s.stub->Decode(&ctx, req, &out);
    if (!status.ok() || out.handlers_size() != kLinks) state.SkipWithError("decode failed");
  }
}
BENCHMARK(ThroughTheRpc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
