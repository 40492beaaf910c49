#pragma once

// The detail's live status of one server: a sample stream (one sample at once, then one every
// 5 seconds, counted on the server) and what its gauges show; the power buttons; and the one-time
// warning about an old remote core.

#include "common/errors/errors.h"
#include "kivo/api/api.pb.h"
#include "ui/app/server/kivo_bloc/kivo_bloc.h"
#include "ui/app/server/server_api/server_gateway.h"
#include "ui/data/database/records.h"
#include "ui/runtime/holders.h"

#include <optional>
#include <string>

namespace corvane::server_detail {

using quarl::Error;
using quarl::Result;

inline constexpr uint32_t kSampleSeconds = 5;

enum class GaugeColour { green, orange, red };

struct Gauge {
  std::string text;  // "33%"
  double fraction = 0;
  GaugeColour colour = GaugeColour::green;
  bool operator==(const Gauge&) const = default;
};

struct Gauges {
  Gauge cpu, memory, storage;
  std::string up, down;  // "2 KB/s"
  bool operator==(const Gauges&) const = default;
};

// What a sample shows; none for a sample whose total memory is 0 (an empty box).
std::optional<Gauges> GaugesFor(const kivo::api::MonitorServerResponse& sample);
GaugeColour ColourFor(int64_t shown_percent);

struct ServerStatusState {
  bool connecting = true;
  std::optional<std::string> error;
  bool streaming = false;
  std::optional<Gauges> gauges;  // of the last sample
  bool sampled = false;          // a sample came
  bool operator==(const ServerStatusState&) const = default;
};

class ServerStatusCubit final : public runtime::Cubit<ServerStatusState> {
 public:
  ServerStatusCubit(runtime::Loop& loop, server_api::ServerGateway& gateway,
                    database::SshServer row);
  // Connects again from the error view (without showing "Connecting" first).
  void Retry();
  // Ends the stream, which ends the sampling on the server.
  void Close() override;

 private:
  runtime::Task<void> Run();

  server_api::ServerGateway& gateway_;
  database::SshServer row_;
  server_api::MonitorReader reader_;
};

struct ActionButtonsState {
  bool shutdownRunning = false;
  bool rebootRunning = false;
  bool operator==(const ActionButtonsState&) const = default;
};

class ServerActionButtonsCubit final : public runtime::Cubit<ActionButtonsState> {
 public:
  ServerActionButtonsCubit(runtime::Loop& loop, server_api::ServerGateway& gateway,
                           database::SshServer row);
  void Power();
  void Reboot();

 private:
  runtime::Task<void> Act(bool reboot);

  server_api::ServerGateway& gateway_;
  database::SshServer row_;
};

// Whether the remote core is too old: not newer than 1.1.1. A version the comparison cannot read
// (empty, a part that is not a number) is not called too old, so the overview keeps working.
bool KivoTooOld(const std::string& version);

// Lets one state through per opening of the detail: the first installed state whose version is
// too old.
class VersionWarning {
 public:
  bool ShouldWarn(const kivo_bloc::KivoState& state);

 private:
  bool shown_ = false;
};

}  // namespace corvane::server_detail
