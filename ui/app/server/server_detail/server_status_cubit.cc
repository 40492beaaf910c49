#include "ui/app/server/server_detail/server_status_cubit.h"

#include "ui/common/utils.h"
#include "ui/common/validators.h"
#include "ui/utils/log.h"

#include <cmath>
#include <utility>

namespace corvane::server_detail {

GaugeColour ColourFor(int64_t shown_percent) {
  if (shown_percent >= 80) return GaugeColour::red;
  if (shown_percent >= 50) return GaugeColour::orange;
  return GaugeColour::green;
}

namespace {

Gauge Percent(double value) {
  const int64_t shown = std::lround(value);  // halves away from zero
  return {std::to_string(shown) + "%", value / 100.0, ColourFor(shown)};
}

}  // namespace

std::optional<Gauges> GaugesFor(const kivo::api::MonitorServerResponse& s) {
  if (s.total_memory() == 0) return std::nullopt;
  Gauges g;
  const auto cpu = static_cast<int64_t>(s.cpu());
  g.cpu = {std::to_string(cpu) + "%", s.cpu() / 100.0, ColourFor(cpu)};
  g.memory = Percent(static_cast<double>(s.used_memory()) / s.total_memory() * 100.0);
  g.storage = Percent(
      s.total_disk() == 0 ? 0.0 : static_cast<double>(s.used_disk()) / s.total_disk() * 100.0);
  g.up = common::bytesToReadable(s.net_out_speed()) + "/s";
  g.down = common::bytesToReadable(s.net_in_speed()) + "/s";
  return g;
}

ServerStatusCubit::ServerStatusCubit(runtime::Loop& loop, server_api::ServerGateway& gateway,
                                     database::SshServer row)
    : Cubit(loop, ServerStatusState{}, {.drop_equal = true}),
      gateway_(gateway),
      row_(std::move(row)) {
  Start(Run(), "server status");
}

void ServerStatusCubit::Retry() {
  if (!State().error) return;
  Start(Run(), "server status");
}

void ServerStatusCubit::Close() {
  Cubit::Close();  // the reading task ends first, then the call it reads
  reader_.reset();
}

runtime::Task<void> ServerStatusCubit::Run() {
  reader_.reset();
  auto ssh = co_await gateway_.Connect(row_);
  Result<server_api::MonitorReader> opened = quarl::Err(ssh ? Error() : ssh.error());
  if (ssh) opened = co_await gateway_.api().monitorServer(*ssh, kSampleSeconds);
  if (!opened) {
    utils::Logger().E("Failed to connect to server: " + opened.error().Message());
    ServerStatusState s = State();
    s.connecting = false;
    s.error = opened.error().Message();
    Emit(std::move(s));
    co_return;
  }
  reader_ = std::move(*opened);
  auto* reader = reader_.get();
  {
    ServerStatusState s = State();
    s.connecting = false;
    s.error.reset();
    s.streaming = true;
    Emit(std::move(s));
  }
  for (;;) {
    auto next = co_await reader->Next();
    if (!next) {
      utils::Logger().E("Failed to get server status: " + next.error().Message());
      ServerStatusState s = State();
      s.error = next.error().Message();
      s.streaming = false;
      Emit(std::move(s));
      co_return;
    }
    // The server ends the stream when its sampling fails: the last sample stays.
    if (!*next) co_return;
    ServerStatusState s = State();
    s.sampled = true;
    s.gauges = GaugesFor(**next);
    Emit(std::move(s));
  }
}

ServerActionButtonsCubit::ServerActionButtonsCubit(runtime::Loop& loop,
                                                   server_api::ServerGateway& gateway,
                                                   database::SshServer row)
    : Cubit(loop, ActionButtonsState{}), gateway_(gateway), row_(std::move(row)) {}

void ServerActionButtonsCubit::Power() {
  if (State().shutdownRunning) return;
  Start(Act(false), "shutdown");
}

void ServerActionButtonsCubit::Reboot() {
  if (State().rebootRunning) return;
  Start(Act(true), "reboot");
}

runtime::Task<void> ServerActionButtonsCubit::Act(bool reboot) {
  {
    ActionButtonsState s = State();
    (reboot ? s.rebootRunning : s.shutdownRunning) = true;
    Emit(s);
  }
  auto ssh = co_await gateway_.Connect(row_);
  Error err = ssh ? Error() : ssh.error();
  if (ssh && reboot) err = co_await gateway_.api().restartServer(*ssh);
  if (ssh && !reboot) err = co_await gateway_.api().shutdownServer(*ssh);
  if (err)
    utils::Logger().D(reboot ? "restart server error" : "shutdown server error", err.Message());
  ActionButtonsState s = State();
  (reboot ? s.rebootRunning : s.shutdownRunning) = false;
  Emit(s);
}

bool KivoTooOld(const std::string& version) {
  auto newer = common::versionNewerThan(version);
  return newer && !*newer;
}

bool VersionWarning::ShouldWarn(const kivo_bloc::KivoState& state) {
  if (shown_) return false;
  const auto* s = std::get_if<kivo_bloc::KivoInstalledState>(&state);
  if (!s || !KivoTooOld(s->version)) return false;
  shown_ = true;
  return true;
}

}  // namespace corvane::server_detail
