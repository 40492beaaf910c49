/*
 * Keeps the editors for domains, CIDRs and applications in step with the database: each holds one
 * set's name, watches that set's rows and emits a new state when the stream delivers. Adding and
 * removing write to the repository and leave the state alone, so a change becomes visible through
 * the stream. Domains are also passed to the core, on an add only after the row is stored. A rule
 * file goes from the picker through the API's parser into one bulk write. Failed imports are shown
 * as notices, while refused manual edits are logged.
 */
#include "ui/app/routing/set/set_items.h"

#include "ui/utils/log.h"

#include <fstream>
#include <sstream>

namespace corvane::rule_set {

using kivo::common::geo::Domain;
using kivo::router::AppId;
using l10n::TextId;
using quarl::Result;
using runtime::Task;

namespace {

// A null pointer means no localized texts are at hand, and English is used instead.
std::string ItemText(const common::RootNotices& notices, TextId id) {
  const l10n::AppLocalizations* texts = notices.rootLocalizations();
  if (texts == nullptr) texts = &l10n::AppLocalizations::Of(l10n::Language::en);
  return texts->Text(id);
}

// The whole file, or the reason it could not be read.
Result<std::string> ReadFile(const std::string& path) {
  // Binary mode keeps line endings as they are in the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) return quarl::Err(quarl::errors::New("cannot read " + path));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return quarl::Err(quarl::errors::New("cannot read " + path));
  return out.str();
}

// Parses a chosen file and hands it to `import`, or shows why it cannot be read.
template <class Cubit>
void PickAndImport(Cubit* self, ports::FilePicker& files, common::RootNotices& notices,
                   runtime::Loop& loop, runtime::OwnerRef owner) {
  ports::FilePickRequest request;
  request.title = ItemText(notices, TextId::kSetSelectFromFile);
  // The callback may come long after the dialog opened. It holds a plain pointer to the cubit, so
  // the owner reference is copied in beside it to tell whether that cubit still exists.
  files.Pick(std::move(request), [self, &notices, &loop, owner](std::optional<std::string> path) {
    // The owner is checked before self, notices or loop is touched.
    if (!path || owner.expired()) return;
    auto content = ReadFile(*path);
    if (!content) return notices.snack(content.error().Message());
    runtime::Spawn(loop, owner, self->importContent(std::move(*content)), "import rule file");
  });
}

}  // namespace

// --- Domains ---

const std::array<Domain::Type, 4>& DomainItemsCubit::GroupKinds() {
  // The position in this array is the index into the state's groups, so reordering it reorders the
  // editor's lists.
  static const std::array<Domain::Type, 4> kinds = {Domain::Plain, Domain::RootDomain, Domain::Full,
                                                    Domain::Regex};
  return kinds;
}

DomainItemsCubit::DomainItemsCubit(runtime::Loop& loop, ItemDeps deps, DomainCore& core,
                                   std::string name)
    : Cubit(loop, DomainItemsState{std::move(name), {}}), deps_(deps), core_(core) {
  // Comes after the base is built, because Watch() reads the set name from the state.
  Watch();
}

void DomainItemsCubit::Close() {
  // The stream's callback uses this cubit and emits through it, so the watch ends before the base
  // closes.
  watch_.Cancel();
  Cubit::Close();
}

void DomainItemsCubit::setName(const std::string& name) {
  // The same name again keeps the rows on screen and the running watch.
  if (name == State().setName) return;
  // Emitted before Watch(), which takes the name from the state. The empty groups keep the
  // previous set's rows from showing under the new name.
  Emit(DomainItemsState{name, {}});
  Watch();
}

void DomainItemsCubit::Watch() {
  watch_ = deps_.repo.getGeoDomainsStream(
      State().setName, [this](Result<std::vector<database::GeoDomain>> rows) {
        // After a stream error the last good state stays in place.
        if (!rows) return utils::Logger().E("domains stream", rows.error().Message());
        DomainItemsState next{State().setName, {}};
        const auto& kinds = GroupKinds();
        for (auto& row : *rows) {
          for (size_t i = 0; i < kinds.size(); ++i) {
            if (row.geoDomain.type() == kinds[i]) {
              // The row has been moved from, so the break is needed: another comparison would read
              // an emptied row.
              next.groups[i].push_back(std::move(row));
              break;
            }
          }
        }
        Emit(std::move(next));
      });
}

Task<void> DomainItemsCubit::addManual(std::optional<Domain> domain) {
  if (!domain) co_return;
  // Copied before the wait, since setName() may change the state meanwhile and the core has to
  // hear of the set that was written.
  std::string set = State().setName;
  Result<void> stored = co_await deps_.repo.addGeoDomain(set, *domain);
  if (!stored) {
    // A duplicate, or a set that is gone: nothing stored, nothing told.
    utils::Logger().I("add domain refused", stored.error().Message());
    co_return;
  }
  // Started and not awaited: the add counts as finished once the row is stored.
  Start(core_.addGeoDomain(std::move(set), std::move(*domain)), "add geo domain");
}

// Both tasks get copies of the row's data, as the reference usually points into the state that the
// removal will replace.
void DomainItemsCubit::remove(const database::GeoDomain& row) {
  Start(Remove(row), "remove domain");
  Start(TellRemoved(State().setName, row.geoDomain), "remove geo domain");
}

Task<void> DomainItemsCubit::Remove(database::GeoDomain row) {
  Result<void> done = co_await deps_.repo.removeGeoDomain(std::move(row));
  if (!done) utils::Logger().E("remove domain", done.error().Message());
}

Task<void> DomainItemsCubit::TellRemoved(std::string set, Domain domain) {
  co_await core_.removeGeoDomain(std::move(set), std::move(domain));
}

void DomainItemsCubit::importFromFile() {
  PickAndImport(this, deps_.files, deps_.notices, GetLoop(), Owner());
}

Task<void> DomainItemsCubit::importContent(std::string content) {
  auto parsed = co_await deps_.api.parseClashRuleFile(std::move(content));
  if (!parsed) {
    deps_.notices.snack(parsed.error().Message());
    co_return;
  }
  // A file without domain rules is no error and passes without a notice.
  if (parsed->domains().empty()) co_return;
  std::vector<Domain> domains(parsed->domains().begin(), parsed->domains().end());
  Result<void> stored = co_await deps_.repo.bulkAddGeoDomain(State().setName, std::move(domains));
  // The batch is stored whole or not at all, so one message covers it.
  if (!stored) deps_.notices.snack(stored.error().Message());
}

// --- CIDRs ---

IpItemsCubit::IpItemsCubit(runtime::Loop& loop, repo::SetRepo& repo, std::string name)
    : Cubit(loop, IpItemsState{std::move(name), {}}), repo_(repo) {
  Watch();
}

void IpItemsCubit::Close() {
  watch_.Cancel();
  Cubit::Close();
}

void IpItemsCubit::setName(const std::string& name) {
  if (name == State().setName) return;
  // As with domains, the name has to be in the state before the new watch starts.
  Emit(IpItemsState{name, {}});
  Watch();
}

void IpItemsCubit::Watch() {
  watch_ = repo_.getCidrsStream(State().setName, [this](Result<std::vector<database::Cidr>> rows) {
    if (!rows) return utils::Logger().E("cidrs stream", rows.error().Message());
    Emit(IpItemsState{State().setName, std::move(*rows)});
  });
}

Task<void> IpItemsCubit::add(std::optional<std::vector<kivo::common::geo::CIDR>> cidrs) {
  // A cancelled dialog and an empty list both end here, without a write.
  if (!cidrs || cidrs->empty()) co_return;
  Result<void> done = co_await repo_.bulkAddCidr(State().setName, std::move(*cidrs));
  // One duplicate refuses the whole batch; this is logged and not shown.
  if (!done) utils::Logger().I("add cidrs refused", done.error().Message());
}

void IpItemsCubit::remove(const database::Cidr& row) { Start(Remove(row), "remove cidr"); }

// Takes the row by value, because the coroutine may run on after the caller's reference is gone.
Task<void> IpItemsCubit::Remove(database::Cidr row) {
  Result<void> done = co_await repo_.removeCidr(std::move(row));
  if (!done) utils::Logger().E("remove cidr", done.error().Message());
}

// --- Applications ---

AppItemsCubit::AppItemsCubit(runtime::Loop& loop, ItemDeps deps, std::string name)
    : Cubit(loop, AppItemsState{std::move(name), {}, {}}), deps_(deps) {
  Watch();
}

void AppItemsCubit::Close() {
  watch_.Cancel();
  Cubit::Close();
}

void AppItemsCubit::setName(const std::string& name) {
  if (name == State().setName) return;
  Emit(AppItemsState{name, {}, {}});
  Watch();
}

void AppItemsCubit::Watch() {
  watch_ = deps_.repo.getAppsStream(
      State().setName, [this](Result<std::vector<database::App>> rows) {
        if (!rows) return utils::Logger().E("apps stream", rows.error().Message());
        // The rows keep the stream's order, and the groups below hold copies of them.
        AppItemsState next{State().setName, std::move(*rows), {}};
        for (const auto& row : next.rows) {
          const int kind = row.appId.type();
          // The type's number is the group index. A type outside 0 to 2 gets no group but stays in
          // rows.
          if (kind >= 0 && kind < 3) next.groups[static_cast<size_t>(kind)].push_back(row);
        }
        Emit(std::move(next));
      });
}

std::string AppItemsCubit::Title(const database::App& row) {
  return row.name ? *row.name : row.appId.value();
}

Task<void> AppItemsCubit::addManual(std::optional<AppId> id) {
  if (!id) co_return;
  Result<void> done = co_await deps_.repo.addApp(State().setName, std::move(*id));
  if (!done) utils::Logger().I("add app refused", done.error().Message());
}

void AppItemsCubit::addProgramFile() {
  ports::FilePickRequest request;
  request.title = ItemText(deps_.notices, TextId::kSetSelectApplication);
  runtime::OwnerRef owner = Owner();
  deps_.files.Pick(std::move(request), [this, owner](std::optional<std::string> path) {
    // No path means the dialog was cancelled; an expired owner means this cubit must not be used
    // any more.
    if (!path || owner.expired()) return;
    AppId id;
    // A picked program is matched by its full path, such as /usr/bin/ssh.
    id.set_type(AppId::Exact);
    id.set_value(*path);
    Start(addManual(std::move(id)), "add program");
  });
}

void AppItemsCubit::importFromFile() {
  PickAndImport(this, deps_.files, deps_.notices, GetLoop(), Owner());
}

Task<void> AppItemsCubit::importContent(std::string content) {
  auto parsed = co_await deps_.api.parseClashRuleFile(std::move(content));
  if (!parsed) {
    deps_.notices.snack(parsed.error().Message());
    co_return;
  }
  std::vector<database::App> apps;
  for (const auto& id : parsed->app_ids()) {
    database::App row;
    // The bulk call takes no set name, so each row carries its own.
    row.appSetName = State().setName;
    row.appId = id;
    apps.push_back(std::move(row));
  }
  if (apps.empty()) co_return;
  Result<void> stored = co_await deps_.repo.addApps(std::move(apps));
  if (!stored) deps_.notices.snack(stored.error().Message());
}

// The id alone identifies the row, so nothing else is copied into the task.
void AppItemsCubit::remove(const database::App& row) { Start(Remove(row.id), "remove app"); }

Task<void> AppItemsCubit::Remove(int64_t id) {
  std::vector<int64_t> ids{id};
  Result<void> done = co_await deps_.repo.removeApp(std::move(ids));
  if (!done) utils::Logger().E("remove app", done.error().Message());
}

}  // namespace corvane::rule_set
