#pragma once

// What the background services ask of the application API server: decoding node texts, fetching
// subscriptions, testing nodes, downloading through a node, rewriting the geo files, reading Clash
// rule files. `QuarlApiClient` answers through the API server in this process; tests hand the
// services a fake.
//
// Every call is a task resumed on the loop; a gRPC failure comes back as the error, its text
// "CODE: message". Loop thread only.

#include "common/errors/errors.h"
#include "kivo/api/api.pb.h"
#include "ui/quarl_api/stream_reader.h"
#include "ui/runtime/task.h"

#include <memory>
#include <string>
#include <vector>

namespace corvane::quarl_api {

class ApiClientPort {
 public:
  virtual ~ApiClientPort() = default;

  virtual runtime::Task<quarl::Result<kivo::api::DecodeResponse>> decode(std::string text) = 0;
  virtual runtime::Task<quarl::Result<kivo::api::FetchSubscriptionContentResponse>>
  fetchSubscriptionContent(kivo::api::FetchSubscriptionContentRequest request) = 0;
  virtual runtime::Task<quarl::Result<kivo::api::HandlerUsableResponse>> handlerUsable(
      kivo::api::HandlerUsableRequest request) = 0;
  // The round-trip time in milliseconds.
  virtual runtime::Task<quarl::Result<int64_t>> rtt(kivo::api::RttTestRequest request) = 0;
  virtual runtime::Task<quarl::Result<kivo::api::DownloadResponse>> download(
      kivo::api::DownloadRequest request) = 0;
  // Writes the simplified geo files from the full ones in the application-support folder.
  virtual runtime::Task<quarl::Error> processGeoFiles() = 0;
  virtual runtime::Task<quarl::Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(
      std::string content) = 0;
  // The exit address and country of a node. Ports that never test nodes need not answer.
  virtual runtime::Task<quarl::Result<kivo::api::HandlerCountryTestResponse>> handlerCountryTest(
      kivo::api::HandlerCountryTestRequest) {
    co_return quarl::Err(quarl::errors::New("UNIMPLEMENTED: country test"));
  }
  using SpeedTestReader = std::unique_ptr<StreamReader<kivo::api::SpeedTestResponse>>;
  // The speed test's answers, one per node as each ends. Ports that never test nodes need not
  // answer.
  virtual runtime::Task<quarl::Result<SpeedTestReader>> speedTestStream(
      kivo::api::SpeedTestRequest) {
    co_return quarl::Err(quarl::errors::New("UNIMPLEMENTED: speed test"));
  }

  // The file receiver's helpers and the two file-transfer calls. Ports that never move files need
  // not answer.
  virtual runtime::Task<quarl::Result<kivo::api::GenerateCertResponse>> generateCert(
      std::string) {
    co_return quarl::Err(quarl::errors::New("UNIMPLEMENTED: generate certificate"));
  }
  virtual runtime::Task<quarl::Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>
  inboundConfigToOutboundConfig(std::string, kivo::inbound::ProxyInboundConfig) {
    co_return quarl::Err(quarl::errors::New("UNIMPLEMENTED: inbound to outbound"));
  }
  virtual runtime::Task<quarl::Result<kivo::api::ToUrlResponse>> toUrl(
      std::vector<kivo::outbound::OutboundHandlerConfig>) {
    co_return quarl::Err(quarl::errors::New("UNIMPLEMENTED: share links"));
  }
  using FileTransferReader = std::unique_ptr<StreamReader<kivo::api::FileTransferEvent>>;
  virtual runtime::Task<quarl::Result<FileTransferReader>> startFileReceiveStream(
      kivo::api::StartFileReceiveRequest) {
    co_return quarl::Err(quarl::errors::New("UNIMPLEMENTED: file receive"));
  }
  virtual runtime::Task<quarl::Result<FileTransferReader>> startFileSendStream(
      kivo::api::StartFileSendRequest) {
    co_return quarl::Err(quarl::errors::New("UNIMPLEMENTED: file send"));
  }
};

}  // namespace corvane::quarl_api
