#pragma once

// What the remote core's configuration editor shows and sends, apart from its widgets: the lines
// of an inbound's card, the grid's columns, the log settings the editor starts from, and the raw
// configuration file's panel (read from the server on first use, edited as JSON, written back at
// once, after which the working copy of `KivoBloc` is read again).

#include "common/errors/errors.h"
#include "kivo/inbound/inbound.pb.h"
#include "kivo/log/logger.pb.h"
#include "ui/app/server/json/json_value.h"
#include "ui/app/server/kivo_bloc/kivo_bloc.h"
#include "ui/app/server/server_api/server_gateway.h"
#include "ui/common/notices.h"
#include "ui/data/database/records.h"
#include "ui/runtime/holders.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::kivo_config {

using quarl::Result;

inline constexpr int kInboundCardWidth = 250;
inline constexpr int kInboundCardHeight = 136;
// floor(width / 250), at least one.
int InboundColumns(int width);

// The five lines of an inbound's card.
struct InboundCardLines {
  std::string name;       // the tag
  std::string address;    // "0.0.0.0: 443" for an empty address
  std::string protocols;  // "VMess,Trojan"
  std::string transport;  // "WS", "RAW", "WS,GRPC"
  std::string security;   // "TLS", "Reality", "" or one word per security entry
  bool operator==(const InboundCardLines&) const = default;
};
InboundCardLines CardLines(const kivo::inbound::ProxyInboundConfig& in);
InboundCardLines CardLines(const kivo::inbound::MultiProxyInboundConfig& in);

// The log settings the editor shows: the working copy's, or, when there is none, the level
// DISABLED and everything else empty or off.
kivo::log::LoggerConfig ShownLogger(const kivo_bloc::KivoState& s);
// The shown settings with `change` applied, for `KivoBloc::SetLoggerConfig`; none unless the
// server's configuration is loaded.
std::optional<kivo::log::LoggerConfig> ChangedLogger(
    const kivo_bloc::KivoState& s, const std::function<void(kivo::log::LoggerConfig&)>& change);
// DEBUG .. DISABLED, in the order the chips show them.
std::vector<std::pair<kivo::log::Level, std::string>> LogLevels();

// Whether a new inbound's tag is taken in the working copy's list of that kind.
bool TagTaken(const kivo_bloc::KivoState& s, const std::string& tag, bool multi);

// `text` decoded and written again with two spaces per level; unchanged when it does not decode.
std::string formatConfigJson(std::string_view text);
// `text` as a JSON object; anything else fails ("Root JSON must be an object", or the decoder's
// description).
Result<json::Value> jsonStringToMap(std::string_view text);

inline constexpr std::string_view kJsonEmpty = "JSON is empty";

struct RawConfigState {
  std::optional<std::string> loaded;  // as last read or saved
  std::optional<std::string> edited;
  std::string reference;  // `loaded` reformatted
  bool loading = false;
  bool saving = false;
  bool expanded = false;
  std::optional<std::string> error;
  // Bumped when the editor is to be made afresh from `edited` (a load, a save, a discard, the
  // panel turning dirty or clean); typing in the editor keeps it.
  uint64_t generation = 0;
  bool dirty() const { return edited && loaded && *edited != reference; }
};

class RawConfigCubit final : public runtime::Cubit<RawConfigState> {
 public:
  RawConfigCubit(runtime::Loop& loop, server_api::ServerGateway& gateway, database::SshServer row,
                 kivo_bloc::KivoBloc& bloc, common::RootNotices& notices);

  // Expanding loads the file the first time (and after a failure only through Retry).
  void SetExpanded(bool expanded);
  void Load();
  // The editor's whole new document.
  void Edited(const json::Value& document);
  void Discard();
  void Save();

 private:
  void Publish(RawConfigState next);
  runtime::Task<void> LoadTask();
  runtime::Task<void> SaveTask(std::string text);

  server_api::ServerGateway& gateway_;
  database::SshServer row_;
  kivo_bloc::KivoBloc& bloc_;
  common::RootNotices& notices_;
};

}  // namespace corvane::kivo_config
