#include "ui/app/server/server_page/servers_cubit.h"

#include "ui/utils/log.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace corvane::server_page {

CardGridGeometry GridFor(double available_width) {
  int columns = available_width > 0 ? static_cast<int>(std::floor(available_width / 240.0)) : 0;
  columns = std::max(columns, 1);
  return {columns, kCardWidth * columns + kCardGap * (columns - 1)};
}

std::optional<std::string> FlagName(const std::optional<std::string>& country) {
  if (!country || country->empty()) return std::nullopt;
  std::string out;
  for (char ch : *country) {
    // Only letters name an asset; anything else (a synced row is outside input) gets the globe.
    if (!std::isalpha(static_cast<unsigned char>(ch))) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

ServersCubit::ServersCubit(runtime::Loop& loop, database_provider::DatabaseProvider& provider,
                           ssh_server::SecureStorage& storage, common::RootNotices& notices)
    : Cubit(loop, ServersState{}), provider_(provider), storage_(storage), notices_(notices) {
  provider_conn_ = provider_.AddListener([this] { Subscribe(); });
  Subscribe();
}

ServersCubit::~ServersCubit() { provider_conn_.disconnect(); }

void ServersCubit::Subscribe() {
  watch_.Cancel();
  watch_ = WatchServers(*provider_.database(), [this](Result<std::vector<database::SshServer>> r) {
    // A failed read keeps what is shown.
    if (!r) return;
    ServersState next = State();
    next.servers = std::move(*r);
    Emit(std::move(next));
  });
}

void ServersCubit::SelectSegment(ServerScreenSegment s) {
  ServersState next = State();
  next.segment = s;
  Emit(std::move(next));
}

void ServersCubit::Delete(database::SshServer row) { Start(DeleteTask(std::move(row)), "delete"); }

runtime::Task<void> ServersCubit::DeleteTask(database::SshServer row) {
  Error err = co_await storage_.remove(row.storageKey);
  if (!err) {
    auto gone = co_await DeleteServer(provider_.database(), row.id);
    if (!gone) err = gone.error();
  }
  if (err) {
    utils::Logger().D("delete server error", err.Message());
    const l10n::AppLocalizations* l10n = notices_.rootLocalizations();
    notices_.snack(l10n ? l10n->Text(l10n::TextId::kServerDeleteFailed) : "Delete failed");
  }
}

}  // namespace corvane::server_page
