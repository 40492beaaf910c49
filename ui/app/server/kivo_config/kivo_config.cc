#include "ui/app/server/kivo_config/kivo_config.h"

#include "ui/common/validators.h"
#include "ui/data/database/outbound_handler.h"

#include <algorithm>
#include <utility>

namespace corvane::kivo_config {

namespace ib = kivo::inbound;
using kivo_bloc::KivoInstalledState;
using kivo_bloc::KivoState;

int InboundColumns(int width) { return std::max(1, width / kInboundCardWidth); }

namespace {

template <class List, class F>
std::string Joined(const List& list, F&& text) {
  std::string out;
  for (const auto& item : list) {
    std::string t = text(item);
    if (t.empty()) continue;
    if (!out.empty()) out += ",";
    out += t;
  }
  return out;
}

std::string ProtocolText(const google::protobuf::Any& any) {
  auto label = common::getProtocolTypeFromAny(any);
  return label ? std::string(common::ProxyProtocolLabelText(*label)) : std::string();
}

template <class List>
std::string Ports(const List& ports) {
  return Joined(ports, [](uint32_t p) { return std::to_string(p); });
}

std::string Address(const std::string& address) { return address.empty() ? "0.0.0.0" : address; }

const KivoInstalledState* Loaded(const KivoState& s) {
  const auto* in = std::get_if<KivoInstalledState>(&s);
  return in && in->config ? in : nullptr;
}

}  // namespace

InboundCardLines CardLines(const ib::ProxyInboundConfig& in) {
  InboundCardLines out;
  out.name = in.tag();
  out.address = Address(in.address()) + ": " +
                (in.port() != 0 ? std::to_string(in.port()) : Ports(in.ports()));
  out.protocols = in.has_protocol() ? ProtocolText(in.protocol())
                                    : Joined(in.protocols(), ProtocolText);
  out.transport = "RAW";
  if (in.has_transport()) {
    if (auto t = database::getTransportProtocol(in.transport())) out.transport = *t;
    if (in.transport().has_tls()) out.security = "TLS";
    if (in.transport().has_reality()) out.security = "Reality";
  }
  return out;
}

InboundCardLines CardLines(const ib::MultiProxyInboundConfig& in) {
  InboundCardLines out;
  out.name = in.tag();
  out.address = Address(in.address()) + ": " + Ports(in.ports());
  out.protocols = Joined(in.protocols(), ProtocolText);
  out.transport = Joined(in.transport_protocols(),
                         [](const ib::MultiProxyInboundConfig::Protocol& p) -> std::string {
                           if (p.has_websocket()) return "WS";
                           if (p.has_grpc()) return "GRPC";
                           if (p.has_http()) return "HTTP";
                           if (p.has_httpupgrade()) return "HTTPUPGRADE";
                           if (p.has_splithttp()) return "XHTTP";
                           return "";
                         });
  out.security = Joined(in.security_configs(),
                        [](const ib::MultiProxyInboundConfig::Security& s) -> std::string {
                          if (s.has_tls()) return "TLS";
                          if (s.has_reality()) return "Reality";
                          return "";
                        });
  return out;
}

kivo::log::LoggerConfig ShownLogger(const KivoState& s) {
  const KivoInstalledState* in = Loaded(s);
  if (in && in->config->has_log()) return in->config->log();
  kivo::log::LoggerConfig none;
  none.set_log_level(kivo::log::DISABLED);
  return none;
}

std::optional<kivo::log::LoggerConfig> ChangedLogger(
    const KivoState& s, const std::function<void(kivo::log::LoggerConfig&)>& change) {
  if (!Loaded(s)) return std::nullopt;
  const kivo::log::LoggerConfig shown = ShownLogger(s);
  // Only the fields the editor knows: a newer field of the stored settings is not carried over,
  // as the editor cannot show it.
  kivo::log::LoggerConfig next;
  next.set_log_level(shown.log_level());
  next.set_file_path(shown.file_path());
  next.set_console_writer(shown.console_writer());
  next.set_show_color(shown.show_color());
  next.set_show_caller(shown.show_caller());
  next.set_log_file_dir(shown.log_file_dir());
  next.set_redact(shown.redact());
  change(next);
  return next;
}

std::vector<std::pair<kivo::log::Level, std::string>> LogLevels() {
  return {{kivo::log::DEBUG, "DEBUG"}, {kivo::log::INFO, "INFO"},   {kivo::log::WARN, "WARN"},
          {kivo::log::ERROR, "ERROR"}, {kivo::log::FATAL, "FATAL"}, {kivo::log::DISABLED, "DISABLED"}};
}

bool TagTaken(const KivoState& s, const std::string& tag, bool multi) {
  const KivoInstalledState* in = Loaded(s);
  if (!in) return false;
  if (multi) {
    return std::any_of(in->config->multi_inbounds().begin(), in->config->multi_inbounds().end(),
                       [&](const ib::MultiProxyInboundConfig& m) { return m.tag() == tag; });
  }
  return std::any_of(in->config->inbounds().begin(), in->config->inbounds().end(),
                     [&](const ib::ProxyInboundConfig& m) { return m.tag() == tag; });
}

std::string formatConfigJson(std::string_view text) {
  auto v = json::Decode(text);
  if (!v) return std::string(text);
  return json::FormatJson(*v);
}

Result<json::Value> jsonStringToMap(std::string_view text) {
  auto v = json::Decode(text);
  if (!v) return quarl::Err(quarl::errors::New("Invalid JSON: " + v.error()));
  if (!v->is_object()) return quarl::Err(quarl::errors::New("Root JSON must be an object"));
  return std::move(*v);
}

RawConfigCubit::RawConfigCubit(runtime::Loop& loop, server_api::ServerGateway& gateway,
                               database::SshServer row, kivo_bloc::KivoBloc& bloc,
                               common::RootNotices& notices)
    : runtime::Cubit<RawConfigState>(loop, RawConfigState{}),
      gateway_(gateway),
      row_(std::move(row)),
      bloc_(bloc),
      notices_(notices) {}

void RawConfigCubit::Publish(RawConfigState next) {
  if (next.dirty() != State().dirty()) ++next.generation;
  Emit(std::move(next));
}

void RawConfigCubit::SetExpanded(bool expanded) {
  RawConfigState next = State();
  next.expanded = expanded;
  const bool load = expanded && !next.loaded && !next.loading && !next.error;
  Publish(std::move(next));
  if (load) Load();
}

void RawConfigCubit::Load() {
  if (State().loading) return;
  RawConfigState next = State();
  next.loading = true;
  next.error.reset();
  Publish(std::move(next));
  Start(LoadTask(), "raw config load");
}

runtime::Task<void> RawConfigCubit::LoadTask() {
  auto ssh = co_await gateway_.Connect(row_);
  // No co_await inside a conditional expression: GCC mishandles the temporaries there.
  Result<std::string> text;
  if (ssh)
    text = co_await gateway_.api().serverConfigJson(*ssh);
  else
    text = quarl::Err(ssh.error());
  RawConfigState next = State();
  next.loading = false;
  if (text) {
    next.loaded = *text;
    next.reference = formatConfigJson(*text);
    next.edited = next.reference;
    ++next.generation;
  } else {
    next.error = text.error().Message();
  }
  Publish(std::move(next));
}

void RawConfigCubit::Edited(const json::Value& document) {
  RawConfigState next = State();
  next.error.reset();
  next.edited = json::FormatJson(document);
  Publish(std::move(next));
}

void RawConfigCubit::Discard() {
  if (!State().loaded) return;
  RawConfigState next = State();
  next.edited = next.reference;
  next.error.reset();
  ++next.generation;
  Publish(std::move(next));
}

void RawConfigCubit::Save() {
  const RawConfigState& s = State();
  if (s.saving) return;
  RawConfigState next = s;
  const std::string text = s.edited.value_or("");
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    next.error = std::string(kJsonEmpty);
    Publish(std::move(next));
    return;
  }
  if (auto v = json::Decode(text); !v) {
    next.error = "Invalid JSON: " + v.error();
    Publish(std::move(next));
    return;
  }
  next.saving = true;
  next.error.reset();
  Publish(std::move(next));
  Start(SaveTask(text), "raw config save");
}

runtime::Task<void> RawConfigCubit::SaveTask(std::string text) {
  auto ssh = co_await gateway_.Connect(row_);
  quarl::Error err = ssh ? quarl::Error() : ssh.error();
  if (ssh) err = co_await gateway_.api().updateServerConfigJson(*ssh, text);
  RawConfigState next = State();
  next.saving = false;
  const l10n::AppLocalizations* l10n = notices_.rootLocalizations();
  if (!err) {
    next.loaded = text;
    next.reference = formatConfigJson(text);
    next.edited = next.reference;
    ++next.generation;
    Publish(std::move(next));
    bloc_.ReloadConfig();
    notices_.snack(l10n ? l10n->Text(l10n::TextId::kKivoAppliedSuccessfully)
                        : std::string("Applied successfully"));
    co_return;
  }
  next.error = err.Message();
  Publish(std::move(next));
  notices_.snack(l10n ? l10n->Text(l10n::TextId::kKivoFailedToApply)
                      : "Failed to apply: " + err.Message());
}

}  // namespace corvane::kivo_config
