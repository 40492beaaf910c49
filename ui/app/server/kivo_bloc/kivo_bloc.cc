#include "ui/app/server/kivo_bloc/kivo_bloc.h"

#include "ui/utils/log.h"

#include <google/protobuf/util/message_differencer.h>

#include <cctype>
#include <charconv>
#include <utility>

namespace corvane::kivo_bloc {
namespace {

bool SameConfig(const std::optional<kivo::ServerConfig>& a,
                const std::optional<kivo::ServerConfig>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

// The installed state made from `s`: what the step sets, the rest carried except the operation
// and its error.
KivoInstalledState Next(const KivoInstalledState& s) {
  KivoInstalledState n = s;
  n.operationInProgress.reset();
  n.lastError.reset();
  return n;
}

const char* FailureLog(KivoOperation op) {
  switch (op) {
    case KivoOperation::start:
      return "Failed to start Kivo";
    case KivoOperation::stop:
      return "Failed to stop Kivo";
    case KivoOperation::restart:
      return "Failed to restart Kivo";
    case KivoOperation::update:
      return "Failed to update Kivo";
    case KivoOperation::uninstall:
      return "Failed to uninstall Kivo";
  }
  return "";
}

}  // namespace

bool KivoInstalledState::operator==(const KivoInstalledState& o) const {
  return version == o.version && uptime == o.uptime && memory == o.memory &&
         SameConfig(config, o.config) && configUnsaved == o.configUnsaved &&
         isSavingConfig == o.isSavingConfig && operationInProgress == o.operationInProgress &&
         lastError == o.lastError;
}

std::string_view OperationName(KivoOperation op) {
  switch (op) {
    case KivoOperation::start:
      return "start";
    case KivoOperation::stop:
      return "stop";
    case KivoOperation::restart:
      return "restart";
    case KivoOperation::update:
      return "update";
    case KivoOperation::uninstall:
      return "uninstall";
  }
  return "";
}

std::optional<std::chrono::seconds> durationUntilNow(std::string_view text,
                                                     std::chrono::system_clock::time_point now) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  auto since = now.time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since) - std::chrono::seconds(seconds);
}

KivoBloc::KivoBloc(runtime::Loop& loop, server_api::ServerGateway& gateway, database::SshServer row,
                   common::RootNotices& notices, KivoDialogs& dialogs, NodeSink& nodes, Clock now)
    : Cubit(loop, KivoLoadingState{}, {.drop_equal = true}),
      gateway_(gateway),
      row_(std::move(row)),
      notices_(notices),
      dialogs_(dialogs),
      nodes_(nodes),
      now_(std::move(now)) {}

KivoBloc::~KivoBloc() { timer_.Cancel(); }

void KivoBloc::Close() {
  active_ = false;
  timer_.Cancel();
  Cubit::Close();
}

void KivoBloc::Publish(KivoState s) {
  if (active_) Emit(std::move(s));
}

void KivoBloc::Initial() {
  timer_.Cancel();
  timer_ = GetLoop().Every(kRefreshEvery, [this] { Refresh(); });
  Refresh();
}

void KivoBloc::Refresh() { Start(RefreshTask(), "kivo status"); }

runtime::Task<void> KivoBloc::RefreshTask() {
  auto ssh = co_await gateway_.Connect(row_);
  if (!ssh) {
    Publish(KivoErrorState{ssh.error().Message()});
    co_return;
  }
  auto status = co_await gateway_.api().pelmorStatus(*ssh);
  if (!status) {
    Publish(KivoErrorState{status.error().Message()});
    co_return;
  }
  if (!active_) co_return;
  if (!status->installed()) {
    Publish(KivoNotInstalledState{});
    co_return;
  }
  std::optional<std::chrono::seconds> uptime;
  if (!status->start_time().empty()) uptime = durationUntilNow(status->start_time(), now_());
  std::optional<double> memory;
  if (status->memory() != 0) memory = status->memory();
  KivoInstalledState next;
  if (const KivoInstalledState* s = Installed()) next = Next(*s);
  next.version = status->version();
  next.uptime = uptime;
  next.memory = memory;
  const bool read_config = !next.config.has_value();
  Publish(next);
  if (!read_config) co_return;
  auto config = co_await gateway_.api().serverConfig(*ssh);
  if (!config) {
    utils::Logger().E("Failed to fetch server config: " + config.error().Message());
  } else {
    reference_ = *config;
  }
  if (const KivoInstalledState* s = Installed()) {
    KivoInstalledState with = *s;
    with.config = config ? *config : kivo::ServerConfig();
    Publish(std::move(with));
  }
}

void KivoBloc::Operate(KivoOperation op) {
  if (!Installed()) return;
  Start(OperateTask(op), "kivo operation");
}

runtime::Task<void> KivoBloc::OperateTask(KivoOperation op) {
  KivoInstalledState began = *Installed();
  KivoInstalledState running = began;
  running.operationInProgress = std::string(OperationName(op));
  running.lastError.reset();
  Publish(running);
  server_api::KivoFlags flags;
  flags.start = op == KivoOperation::start;
  flags.stop = op == KivoOperation::stop;
  flags.restart = op == KivoOperation::restart;
  flags.update = op == KivoOperation::update;
  flags.uninstall = op == KivoOperation::uninstall;
  auto ssh = co_await gateway_.Connect(row_);
  Error err = ssh ? Error() : ssh.error();
  if (ssh) err = co_await gateway_.api().kivo(*ssh, flags);
  if (!active_) co_return;
  KivoInstalledState done = began;
  done.operationInProgress.reset();
  if (!err) {
    done.lastError.reset();
    Publish(done);
    dialogs_.ShowOperationResult(op, std::nullopt);
    Refresh();
    co_return;
  }
  done.lastError = err.Message();
  Publish(done);
  dialogs_.ShowOperationResult(op, err.Message());
  utils::Logger().E(FailureLog(op), err.Message());
}

void KivoBloc::Edit(const std::function<void(kivo::ServerConfig&)>& change) {
  const KivoInstalledState* s = Installed();
  if (!s || !s->config) return;
  KivoInstalledState next = Next(*s);
  kivo::ServerConfig copy = *s->config;
  change(copy);
  next.configUnsaved =
      !reference_ || !google::protobuf::util::MessageDifferencer::Equals(copy, *reference_);
  next.config = std::move(copy);
  Publish(std::move(next));
}

void KivoBloc::AddInbound(kivo::inbound::ProxyInboundConfig inbound) {
  Edit([&](kivo::ServerConfig& c) { *c.add_inbounds() = inbound; });
}

void KivoBloc::AddMultiInbound(kivo::inbound::MultiProxyInboundConfig inbound) {
  Edit([&](kivo::ServerConfig& c) { *c.add_multi_inbounds() = inbound; });
}

void KivoBloc::EditInbound(size_t index, kivo::inbound::ProxyInboundConfig inbound) {
  Edit([&](kivo::ServerConfig& c) {
    if (index < static_cast<size_t>(c.inbounds_size())) *c.mutable_inbounds(index) = inbound;
  });
}

void KivoBloc::EditMultiInbound(size_t index, kivo::inbound::MultiProxyInboundConfig inbound) {
  Edit([&](kivo::ServerConfig& c) {
    if (index < static_cast<size_t>(c.multi_inbounds_size())) {
      *c.mutable_multi_inbounds(index) = inbound;
    }
  });
}

void KivoBloc::RemoveInbound(std::string tag) {
  Edit([&](kivo::ServerConfig& c) {
    auto* list = c.mutable_inbounds();
    for (int i = list->size() - 1; i >= 0; --i) {
      if (list->Get(i).tag() == tag) list->DeleteSubrange(i, 1);
    }
  });
}

void KivoBloc::RemoveMultiInbound(std::string tag) {
  Edit([&](kivo::ServerConfig& c) {
    auto* list = c.mutable_multi_inbounds();
    for (int i = list->size() - 1; i >= 0; --i) {
      if (list->Get(i).tag() == tag) list->DeleteSubrange(i, 1);
    }
  });
}

void KivoBloc::SetLoggerConfig(kivo::log::LoggerConfig log) {
  Edit([&](kivo::ServerConfig& c) { *c.mutable_log() = log; });
}

void KivoBloc::SaveConfig() {
  const KivoInstalledState* s = Installed();
  if (!s || !s->config) return;
  Start(SaveTask(), "kivo save");
}

runtime::Task<void> KivoBloc::SaveTask() {
  KivoInstalledState saving = Next(*Installed());
  saving.isSavingConfig = true;
  const kivo::ServerConfig config = *saving.config;
  Publish(saving);
  auto ssh = co_await gateway_.Connect(row_);
  Error err = ssh ? Error() : ssh.error();
  if (ssh) err = co_await gateway_.api().updateServerConfig(*ssh, config);
  if (!active_) co_return;
  const l10n::AppLocalizations* l10n = notices_.rootLocalizations();
  if (!err) {
    if (const KivoInstalledState* s = Installed()) {
      reference_ = config;
      KivoInstalledState done = *s;
      done.configUnsaved = false;
      done.isSavingConfig = false;
      Publish(std::move(done));
      notices_.snack(l10n ? l10n->Text(l10n::TextId::kKivoAppliedSuccessfully)
                          : std::string("Saved successfully"));
    }
    co_return;
  }
  notices_.snack(l10n ? l10n->Text(l10n::TextId::kKivoFailedToApply)
                      : "Failed to apply: " + err.Message());
  if (const KivoInstalledState* s = Installed()) {
    KivoInstalledState kept = *s;
    kept.isSavingConfig = false;
    Publish(std::move(kept));
  }
}

void KivoBloc::ReloadConfig() {
  if (!Installed()) {
    Refresh();
    return;
  }
  Start(ReadConfigTask(false), "kivo reload");
}

void KivoBloc::DiscardChanges() {
  if (!Installed()) return;
  Start(ReadConfigTask(true), "kivo discard");
}

runtime::Task<void> KivoBloc::ReadConfigTask(bool discard) {
  auto ssh = co_await gateway_.Connect(row_);
  Result<kivo::ServerConfig> config = quarl::Err(ssh ? Error() : ssh.error());
  if (ssh) config = co_await gateway_.api().serverConfig(*ssh);
  if (!active_) co_return;
  if (!config) {
    if (!discard) {
      utils::Logger().E("Failed to reload config: " + config.error().Message());
      co_return;
    }
    if (const KivoInstalledState* s = Installed()) {
      KivoInstalledState next = Next(*s);
      next.config.reset();
      next.configUnsaved = false;
      Publish(std::move(next));
    }
    co_return;
  }
  reference_ = *config;
  if (const KivoInstalledState* s = Installed()) {
    KivoInstalledState next = Next(*s);
    next.config = *config;
    next.configUnsaved = false;
    Publish(std::move(next));
  }
}

void KivoBloc::AddToNodes(
    std::variant<kivo::inbound::ProxyInboundConfig, kivo::inbound::MultiProxyInboundConfig> in) {
  Start(AddToNodesTask(std::move(in)), "kivo add to nodes");
}

runtime::Task<void> KivoBloc::AddToNodesTask(
    std::variant<kivo::inbound::ProxyInboundConfig, kivo::inbound::MultiProxyInboundConfig> in) {
  std::optional<kivo::inbound::MultiProxyInboundConfig> multi;
  std::optional<kivo::inbound::ProxyInboundConfig> single;
  if (auto* m = std::get_if<kivo::inbound::MultiProxyInboundConfig>(&in)) {
    multi = *m;
  } else {
    single = std::get<kivo::inbound::ProxyInboundConfig>(in);
  }
  auto converted =
      co_await gateway_.api().convertInboundToOutbound(row_.address, row_.name, multi, single);
  if (!converted) co_return;  // nothing is added and nothing is shown
  std::vector<kivo::outbound::HandlerConfig> handlers;
  for (auto& c : *converted) {
    kivo::outbound::HandlerConfig h;
    *h.mutable_outbound() = std::move(c);
    handlers.push_back(std::move(h));
  }
  nodes_.AddHandlers(std::move(handlers), row_.name);
}

}  // namespace corvane::kivo_bloc
