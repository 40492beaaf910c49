/*
 * Turns raw stored preferences into typed settings and back, for the accessors that need more than
 * a one-line read with a default. Reads fetch an optional from the store, check it against its
 * range or table and fall back to a default, so a damaged stored value does not reach a caller as
 * an out-of-range enumeration. The object holds just a reference to the store, which is why some
 * const getters can still write to it or remove a key. Small helpers do the shared checks and
 * conversions, and the selector configuration at the end is assembled from the other getters.
 */
#include "ui/pref_helper/pref_helper.h"

#include "common/rand/rand.h"
#include "common/strings/strings.h"
#include "common/uuid/uuid.h"
#include "ui/utils/log.h"

#include <algorithm>
#include <charconv>

namespace corvane::pref_helper {

namespace {

// Accepts a text only when the whole of it is one decimal number: from_chars stops at the first
// foreign character, so "12a" leaves p short of end and is refused, as are " 12", "+12" and
// numbers too large for 64 bits. "-5" passes, so callers that need positive identifiers must check
// for themselves.
std::optional<int64_t> ParseId(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

std::vector<std::string> ToTexts(const std::vector<int64_t>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(std::to_string(id));
  return out;
}

}  // namespace

// `count` is an exclusive upper bound: with 3, the stored values 0, 1 and 2 pass, while -1 and 3
// read as none. Callers cast the result straight to an enumeration, so this is their only range
// check. A count must grow together with its enumeration, or the new last value would be stored
// but read back as the default.
std::optional<int64_t> PrefHelperExtension::enumIndex(std::string_view key, int64_t count) const {
  auto v = s_.getInt(key);
  if (!v || *v < 0 || *v >= count) return std::nullopt;
  return v;
}

tm::InboundMode PrefHelperExtension::inboundMode() const {
  auto v = enumIndex("inboundMode", 3);
  return v ? static_cast<tm::InboundMode>(*v) : tm::InboundMode::tun;
}

int64_t PrefHelperExtension::tunMtu() const {
  auto v = s_.getInt("tunMtu");
  return v && *v > 0 ? *v : 8000;
}

void PrefHelperExtension::setTunMtu(std::optional<int64_t> mtu) {
  // Removing the key, rather than storing the default, leaves the getter's fallback in charge of
  // the value.
  if (!mtu || *mtu < 1) {
    s_.remove("tunMtu");
    return;
  }
  s_.setInt("tunMtu", *mtu);
}

TUN46Setting PrefHelperExtension::tun46Setting() const {
  auto v = s_.getInt("tun46Setting");
  // The range test has to come before the cast to int. A stored 4294967296 would typically narrow
  // to 0 and could then pass the schema's validity check as a different setting.
  if (!v || *v < 0 || *v > 1000 ||
      !kivo::tun::TunConfig_TUN46Setting_IsValid(static_cast<int>(*v))) {
    return kivo::tun::TunConfig_TUN46Setting_DYNAMIC;
  }
  return static_cast<TUN46Setting>(*v);
}

ProxySelectorMode PrefHelperExtension::proxySelectorMode() const {
  auto v = enumIndex("proxySelectorMode", 2);
  return v ? static_cast<ProxySelectorMode>(*v) : ProxySelectorMode::manual;
}

ProxySelectorManualNodeSelectionMode PrefHelperExtension::proxySelectorManualMode() const {
  auto v = enumIndex("proxySelectorManualMode", 2);
  return v ? static_cast<ProxySelectorManualNodeSelectionMode>(*v)
           : ProxySelectorManualNodeSelectionMode::single;
}

BalanceStrategy PrefHelperExtension::proxySelectorManualMultipleBalanceStrategy() const {
  auto v = s_.getInt("proxySelectorManualMultipleBalanceStrategy");
  // Limited before narrowing to int, for the same reason as in tun46Setting.
  if (!v || *v < 0 || *v > 1000 ||
      !kivo::router::SelectorConfig_BalanceStrategy_IsValid(static_cast<int>(*v))) {
    return kivo::router::SelectorConfig_BalanceStrategy_MEMORY;
  }
  return static_cast<BalanceStrategy>(*v);
}

std::vector<int64_t> PrefHelperExtension::ids(std::string_view key) const {
  std::vector<int64_t> out;
  auto list = s_.getStringList(key);
  if (!list) return out;
  for (const auto& text : *list) {
    // One unreadable entry costs only itself: "5", "x", "9" gives 5, 9.
    if (auto id = ParseId(text)) out.push_back(*id);
  }
  return out;
}

std::vector<int64_t> PrefHelperExtension::proxySelectorManualLandHandlers() const {
  return ids("proxySelectorManualLandHandlers");
}

void PrefHelperExtension::setProxySelectorLandHandlers(const std::vector<int64_t>& handlers) {
  s_.setStringList("proxySelectorManualLandHandlers", ToTexts(handlers));
}

PingMode PrefHelperExtension::pingMode() const {
  auto v = enumIndex("pingMode", 2);
  return v ? static_cast<PingMode>(*v) : PingMode::Real;
}

int64_t PrefHelperExtension::outboundSpeedTestBytes() const {
  auto v = s_.getInt("outboundSpeedTestBytes");
  // Too small and too large are treated differently here: 999 falls back to 100000, while
  // 200000000 is cut to the maximum. The setter clamps at both ends, so setting 500 stores 1000
  // and reads back as 1000.
  if (!v || *v < kMinSpeedTestBytes) return 100000;
  return std::min(*v, kMaxSpeedTestBytes);
}

void PrefHelperExtension::setOutboundSpeedTestBytes(int64_t bytes) {
  s_.setInt("outboundSpeedTestBytes", std::clamp(bytes, kMinSpeedTestBytes, kMaxSpeedTestBytes));
}

outbound::OutboundViewMode PrefHelperExtension::outboundViewMode() const {
  auto name = s_.getString("outboundViewMode");
  if (!name) return outbound::OutboundViewMode::list;
  return outbound::OutboundViewModeFromName(*name).value_or(outbound::OutboundViewMode::list);
}

std::optional<SortState> PrefHelperExtension::sortCol() const {
  auto col = s_.getInt("sortCol");
  auto order = s_.getInt("sortOrder");
  // Column and direction live under separate keys and mean something only together, so a
  // half-present pair counts as no sorting. The setter therefore writes or removes both.
  if (!col || !order) return std::nullopt;
  auto c = outbound::ColFromIndex(*col);
  if (!c) return std::nullopt;
  return SortState{*c, static_cast<int>(*order)};
}

void PrefHelperExtension::setSortCol(std::optional<SortState> v) {
  if (!v) {
    s_.remove("sortCol");
    s_.remove("sortOrder");
    return;
  }
  s_.setInt("sortCol", static_cast<int>(v->first));
  s_.setInt("sortOrder", v->second);
}

outbound::OutboundTableSmallScreenPreference
PrefHelperExtension::outboundTableSmallScreenPreference() const {
  outbound::OutboundTableSmallScreenPreference p;
  p.showProtocol = smScreenShowProtocol();
  p.showOk = smScreenShowOk();
  p.showLatency = smScreenShowLatency();
  p.showSpeed = smScreenShowSpeed();
  p.showActive = smScreenShowActive();
  p.showAddress = smScreenShowAddress();
  return p;
}

std::vector<int64_t> PrefHelperExtension::recentlyUsedNodeIds() const {
  return ids("recentlyUsedNodeIds");
}

// Rebuilds the list with `id` first and skips its older entry, so using a node again moves it
// instead of duplicating it: 7, 3, 5 with 3 added becomes 3, 7, 5. The cut to the maximum comes
// last and drops entries from the old end.
void PrefHelperExtension::addRecentlyUsedNodeId(int64_t id) {
  if (id <= 0) return;
  std::vector<int64_t> list{id};
  for (int64_t old : recentlyUsedNodeIds()) {
    if (old != id) list.push_back(old);
  }
  if (list.size() > kMaxRecentNodes) list.resize(kMaxRecentNodes);
  s_.setStringList("recentlyUsedNodeIds", ToTexts(list));
}

NodesHelperSegment PrefHelperExtension::nodesHelperSegment() const {
  auto v = enumIndex("nodesHelperSegment", 3);
  return v ? static_cast<NodesHelperSegment>(*v) : NodesHelperSegment::fastest;
}

std::set<std::string> PrefHelperExtension::hiddenHomeWidgetIds() const {
  auto list = s_.getStringList("hiddenHomeWidgetIds");
  if (!list) return {};
  return std::set<std::string>(list->begin(), list->end());
}

void PrefHelperExtension::setHiddenHomeWidgetIds(const std::set<std::string>& ids) {
  s_.setStringList("hiddenHomeWidgetIds", PrefList(ids.begin(), ids.end()));
}

// Each preset has its own key, so storing or clearing one layout leaves the others alone.
std::string PrefHelperExtension::homeWidgetRowsKey(home::HomeLayoutPreset preset) {
  return "homeWidgetRows." + std::string(home::HomeLayoutPresetKey(preset));
}

std::optional<home::HomeLayout> PrefHelperExtension::getHomeWidgetRows(
    home::HomeLayoutPreset preset) const {
  const std::string key = homeWidgetRowsKey(preset);
  auto text = s_.getString(key);
  if (!text || text->empty()) return std::nullopt;
  auto layout = home::HomeLayout::fromJson(*text);
  if (!layout) {
    utils::Logger().E("Error parsing home widget rows: " + layout.error().Message());
    // Dropping the unreadable text means the next read finds no key and returns none without
    // logging the same error again.
    s_.remove(key);
    return std::nullopt;
  }
  return std::move(*layout);
}

void PrefHelperExtension::setHomeWidgetRows(home::HomeLayoutPreset preset,
                                            const home::HomeLayout& layout) {
  s_.setString(homeWidgetRowsKey(preset), layout.toJson());
}

void PrefHelperExtension::clearHomeWidgetRows(home::HomeLayoutPreset preset) {
  s_.remove(homeWidgetRowsKey(preset));
}

ThemeMode PrefHelperExtension::themeMode() const {
  auto v = enumIndex("themeMode", 3);
  return v ? static_cast<ThemeMode>(*v) : ThemeMode::system;
}

std::optional<l10n::Language> PrefHelperExtension::language() const {
  auto v = enumIndex("language", 3);
  if (!v) return std::nullopt;
  return l10n::LanguageFromIndex(static_cast<int>(*v));
}

void PrefHelperExtension::setLanguage(std::optional<l10n::Language> v) {
  if (!v) {
    s_.remove("language");
    return;
  }
  s_.setInt("language", static_cast<int>(*v));
}

int PrefHelperExtension::machineId() const {
  auto v = s_.getInt("machineId");
  if (v && *v >= 0 && *v <= 1022) return static_cast<int>(*v);
  // The draw and the check above must agree: Intn(1023) yields 0 to 1022. If the draw could exceed
  // the accepted range, such an id would be replaced on a later read and the identity would not
  // stay stable.
  const int id = static_cast<int>(quarl::rand::Intn(1023));
  s_.setInt("machineId", id);
  return id;
}

std::string PrefHelperExtension::uniqueDeviceId() const {
  auto v = s_.getString("unique_device_id");
  if (v && !v->empty()) return *v;
  std::string id = quarl::uuid::New().String();
  // Stored before it is returned, so later reads give the same id.
  s_.setString("unique_device_id", id);
  return id;
}

void PrefHelperExtension::setTrimmed(std::string_view key, std::string_view v) {
  s_.setString(key, std::string(quarl::strings::TrimASCIISpace(v)));
}

// Trimming is used only for the blank test; a value that passes is returned exactly as stored,
// including any surrounding spaces.
std::optional<std::string> PrefHelperExtension::nonBlank(std::string_view key) const {
  auto v = s_.getString(key);
  if (!v || quarl::strings::TrimASCIISpace(*v).empty()) return std::nullopt;
  return v;
}

// None removes the key, whereas an empty text is stored as a value, so a plain getString can tell
// the two apart.
void PrefHelperExtension::setOptional(std::string_view key, std::optional<std::string> v) {
  if (!v) {
    s_.remove(key);
    return;
  }
  s_.setString(key, std::move(*v));
}

std::optional<TimePoint> PrefHelperExtension::time(std::string_view key) const {
  auto ms = s_.getInt(key);
  if (!ms) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(*ms)));
}

void PrefHelperExtension::setTime(std::string_view key, TimePoint t) {
  // floor rather than duration_cast, which rounds toward zero: half a millisecond before the epoch
  // becomes -1, not 0.
  s_.setInt(key, std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

kivo::router::SelectorConfig PrefHelperExtension::manualSelectorConfig() const {
  kivo::router::SelectorConfig config;
  config.set_tag(std::string(kProxySelectorTag));
  config.set_strategy(kivo::router::SelectorConfig_SelectingStrategy_ALL);
  config.mutable_filter()->set_selected(true);
  for (int64_t id : proxySelectorManualLandHandlers()) config.add_land_handlers(id);
  // In single mode the stored balance strategy is ignored but not erased, so it applies again once
  // the mode returns to multiple.
  config.set_balance_strategy(proxySelectorManualMode() ==
                                      ProxySelectorManualNodeSelectionMode::single
                                  ? kivo::router::SelectorConfig_BalanceStrategy_RANDOM
                                  : proxySelectorManualMultipleBalanceStrategy());
  return config;
}

std::vector<std::string> PrefHelperExtension::SplitRoutes(std::string_view routes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = routes.find(',', start);
    std::string_view piece = routes.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = quarl::strings::TrimASCIISpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace corvane::pref_helper
