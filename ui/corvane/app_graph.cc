#include "ui/corvane/app_graph.h"

#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/layout.h"

namespace corvane {

void RegisterAppServices(AppServices& s, const AppValues& v) {
  s.Value<runtime::Loop>(v.loop);
  s.Value<common::RootNotices>(v.notices);
  s.Value<common::SnowflakeId>(v.ids);
  s.Value<ports::UrlOpener>(v.urls);
  s.Value<ports::Clipboard>(v.clipboard);
  s.Value<ports::FilePicker>(v.files);
  s.Value<ports::WindowPort>(v.window);

  s.OnFirstUse<database_provider::DatabaseProvider>([make = v.database, &s](AppServices&) {
    std::unique_ptr<database_provider::DatabaseProvider> provider = make();
    // A restore or a reset replaces the database: what is made over it is made again.
    s.WatchDatabase(*provider);
    return provider;
  });
  s.Value<pref_helper::PreferenceStore>(v.store);
  s.Value<pref_helper::PrefHelperExtension>(v.prefs);
  s.OnFirstUse<outbound_repo::OutboundRepo>([](AppServices& g) {
    return std::make_unique<outbound_repo::OutboundRepo>(
        g.Get<database_provider::DatabaseProvider>(), g.Get<common::SnowflakeId>());
  });
  s.OnFirstUse<repo::DbHelper>([](AppServices& g) {
    return std::make_unique<repo::DbHelper>(g.Get<database_provider::DatabaseProvider>(),
                                            g.Get<common::SnowflakeId>());
  });
  s.RemadeWithDatabase<repo::DbHelper>();
  s.ViewOf<repo::SetRepo, repo::DbHelper>();
  s.ViewOf<repo::RouteRepo, repo::DbHelper>();
  s.ViewOf<repo::DnsRepo, repo::DbHelper>();
  s.ViewOf<repo::SelectorRepo, repo::DbHelper>();
  s.OnFirstUse<common::MyLayout>([](AppServices&) { return std::make_unique<common::MyLayout>(); });
}

}  // namespace corvane
