#pragma once

// The server screen's lists: the user's servers (one watch of `ssh_servers`, in key order, which is
// creation order) and their deletion, the card grid's geometry, and the chosen segment.

#include "common/errors/errors.h"
#include "ui/app/server/server_page/server_rows.h"
#include "ui/common/notices.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/runtime/holders.h"

#include <sigc++/connection.h>

#include <vector>

namespace corvane::server_page {

enum class ServerScreenSegment { servers, keys };

// Cards are 230 by 64 with 10 between them; a column needs 240. Below 240 one column still shows,
// so the list never vanishes on a narrow window.
struct CardGridGeometry {
  int columns = 1;
  int width = 230;  // of the grid
  bool operator==(const CardGridGeometry&) const = default;
};
CardGridGeometry GridFor(double available_width);
inline constexpr int kCardWidth = 230;
inline constexpr int kCardHeight = 64;
inline constexpr int kCardGap = 10;

// The flag asset of a country code ("US" -> "us"), none for an empty or absent one (the globe).
std::optional<std::string> FlagName(const std::optional<std::string>& country);

struct ServersState {
  ServerScreenSegment segment = ServerScreenSegment::servers;
  std::vector<database::SshServer> servers;
  bool operator==(const ServersState&) const = default;
};

class ServersCubit final : public runtime::Cubit<ServersState> {
 public:
  ServersCubit(runtime::Loop& loop, database_provider::DatabaseProvider& provider,
               ssh_server::SecureStorage& storage, common::RootNotices& notices);
  ~ServersCubit() override;

  void SelectSegment(ServerScreenSegment s);
  // The record, then the row; a failure of either logs "delete server error" and shows
  // "Delete failed".
  void Delete(database::SshServer row);

 private:
  void Subscribe();
  runtime::Task<void> DeleteTask(database::SshServer row);

  database_provider::DatabaseProvider& provider_;
  ssh_server::SecureStorage& storage_;
  common::RootNotices& notices_;
  database::WatchHandle watch_;
  sigc::connection provider_conn_;
};

}  // namespace corvane::server_page
