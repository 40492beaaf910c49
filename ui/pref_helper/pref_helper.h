#pragma once

// Every setting of the user interface by name, kind and default. This is the only code that spells
// a preference key; everything else reads and writes settings through these accessors.
//
// A getter returns the stored value, or the key's default when it is missing (or holds another
// kind, or an enumeration number outside its table); defaults are never written back. The two
// identity keys are the exception: `machineId` and `uniqueDeviceId` generate and store a value on
// their first read. Setters change the store's memory at once and never wait for the file.
//
// Enumerations are stored by position; the two of the configuration schema (the TUN address
// families and the balance strategy) by their protocol number, which is the same. Points in time
// are milliseconds since the Unix epoch, rounded down; lists of node identifiers are decimal
// texts.

#include "kivo/router/selector.pb.h"
#include "kivo/tun/tun.pb.h"
#include "ui/data/home_layout/home_layout.h"
#include "ui/data/outbound_types/outbound_types.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/tm/quarl_status.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::pref_helper {

// Latency test method.
enum class PingMode { Real = 0, Rtt = 1 };
// Whether the proxy selector picks nodes itself (`auto_`: `auto` is a C++ keyword) or uses the
// user's choice.
enum class ProxySelectorMode { auto_ = 0, manual = 1 };
enum class ProxySelectorManualNodeSelectionMode { single = 0, multiple = 1 };
// Which list the home card of recommended nodes shows.
enum class NodesHelperSegment { fastest = 0, lowestLatency = 1, recent = 2 };
// The theme choice.
enum class ThemeMode { system = 0, light = 1, dark = 2 };

using TUN46Setting = kivo::tun::TunConfig_TUN46Setting;
using BalanceStrategy = kivo::router::SelectorConfig_BalanceStrategy;
using TimePoint = std::chrono::system_clock::time_point;
using SortState = std::pair<outbound::Col, int>;  // column, direction (1 or -1)

// The tag of the manual proxy selector: a key, the same text in every language.
inline constexpr std::string_view kProxySelectorTag = "代理";

class PrefHelperExtension {
 public:
  static constexpr int64_t kMinSpeedTestBytes = 1000;
  static constexpr int64_t kMaxSpeedTestBytes = 100000000;
  static constexpr size_t kMaxRecentNodes = 10;

  explicit PrefHelperExtension(PreferenceStore& store) : s_(store) {}
  PreferenceStore& store() const { return s_; }

  // Core start and connection.
  tm::InboundMode inboundMode() const;
  void setInboundMode(tm::InboundMode mode) { s_.setInt("inboundMode", static_cast<int>(mode)); }
  bool connect() const { return b("connect", false); }
  void setConnect(bool v) { s_.setBool("connect", v); }
  bool alwaysOn() const { return b("alwaysOn", false); }
  bool storeSudoPasswordInMemory() const { return b("storeSudoPasswordInMemory", false); }
  void setStoreSudoPasswordInMemory(bool v) { s_.setBool("storeSudoPasswordInMemory", v); }
  bool showRpmNotice() const { return b("showRpmNotice", true); }
  void setShowRpmNotice(bool v) { s_.setBool("showRpmNotice", v); }

  // TUN device. The setters of the six address texts store them trimmed.
  std::string tunCidr4() const { return str("tunCidr4", "172.23.27.1/24"); }
  void setTunCidr4(std::string_view v) { setTrimmed("tunCidr4", v); }
  std::string tunDns4() const { return str("tunDns4", "172.23.27.2"); }
  void setTunDns4(std::string_view v) { setTrimmed("tunDns4", v); }
  std::string tunRoutes4() const { return str("tunRoutes4", "0.0.0.0/0"); }
  void setTunRoutes4(std::string_view v) { setTrimmed("tunRoutes4", v); }
  std::string tunCidr6() const { return str("tunCidr6", "fc20::1/120"); }
  void setTunCidr6(std::string_view v) { setTrimmed("tunCidr6", v); }
  std::string tunDns6() const { return str("tunDns6", "fc20::2"); }
  void setTunDns6(std::string_view v) { setTrimmed("tunDns6", v); }
  std::string tunRoutes6() const { return str("tunRoutes6", "::/0"); }
  void setTunRoutes6(std::string_view v) { setTrimmed("tunRoutes6", v); }
  // The route text split at ",", pieces trimmed, empty pieces dropped, in stored order.
  std::vector<std::string> tunRoutes4List() const { return SplitRoutes(tunRoutes4()); }
  std::vector<std::string> tunRoutes6List() const { return SplitRoutes(tunRoutes6()); }
  // The stored MTU when above 0, else 8000. None or a value below 1 removes the key.
  int64_t tunMtu() const;
  void setTunMtu(std::optional<int64_t> mtu);
  TUN46Setting tun46Setting() const;
  void setTun46Setting(TUN46Setting v) { s_.setInt("tun46Setting", static_cast<int>(v)); }
  bool rejectIpv6() const { return b("rejectIpv6", true); }
  void setRejectIpv6(bool v) { s_.setBool("rejectIpv6", v); }

  // System proxy and proxy sharing.
  int64_t httpPort() const { return i("httpPort", 10801); }
  void setHttpPort(int64_t v) { s_.setInt("httpPort", v); }
  int64_t socksPort() const { return i("socksPort", 10800); }
  void setSocksPort(int64_t v) { s_.setInt("socksPort", v); }
  bool dynamicSystemProxyPorts() const { return b("dynamicSystemProxyPorts", false); }
  void setDynamicSystemProxyPorts(bool v) { s_.setBool("dynamicSystemProxyPorts", v); }
  bool proxyShare() const { return b("proxyShare", false); }
  void setProxyShare(bool v) { s_.setBool("proxyShare", v); }
  std::string proxyShareListenAddress() const { return str("proxyShareListenAddress", "0.0.0.0"); }
  void setProxyShareListenAddress(std::string v) {
    s_.setString("proxyShareListenAddress", std::move(v));
  }
  int64_t proxyShareListenPort() const { return i("proxyShareListenPort", 1080); }
  void setProxyShareListenPort(int64_t v) { s_.setInt("proxyShareListenPort", v); }
  // The key keeps its historical spelling, which stored files carry.
  std::string socksUdpAssociateAddress() const { return str("socksUdpAccociateAddress", ""); }
  void setSocksUdpaccociateAddress(std::string v) {
    s_.setString("socksUdpAccociateAddress", std::move(v));
  }

  // Routing, dispatch, DNS and time-outs (seconds).
  std::optional<std::string> routingMode() const { return s_.getString("customRoutingMode"); }
  void setRoutingMode(std::optional<std::string> v) {
    setOptional("customRoutingMode", std::move(v));
  }
  bool advanceRouteMode() const { return b("advanceRouteMode", false); }
  void setAdvanceRouteMode(bool v) { s_.setBool("advanceRouteMode", v); }
  bool fakeDns() const { return b("fakeDns", true); }
  void setFakeDns(bool v) { s_.setBool("fakeDns", v); }
  bool sniff() const { return b("sniff", true); }
  void setSniff(bool v) { s_.setBool("sniff", v); }
  bool changeIpv6ToDomain() const { return b("changeIpv6ToDomain", true); }
  void setChangeIpv6ToDomain(bool v) { s_.setBool("changeIpv6ToDomain", v); }
  bool changeDomainToIpv4() const { return b("changeDomainToIpv4", false); }
  void setChangeDomainToIpv4(bool v) { s_.setBool("changeDomainToIpv4", v); }
  bool changeDomainToIpv6() const { return b("changeDomainToIpv6", false); }
  void setChangeDomainToIpv6(bool v) { s_.setBool("changeDomainToIpv6", v); }
  bool interruptSessionsOnHandlerChange() const {
    return b("interruptSessionsOnHandlerChange", true);
  }
  void setInterruptSessionsOnHandlerChange(bool v) {
    s_.setBool("interruptSessionsOnHandlerChange", v);
  }
  int64_t fallbackTimeout() const { return i("fallbackTimeout", 8); }
  void setFallbackTimeout(int64_t v) { s_.setInt("fallbackTimeout", v); }
  bool automaticallyAddFallbackDomain() const { return b("automaticallyAddFallbackDomain", true); }
  void setAutomaticallyAddFallbackDomain(bool v) {
    s_.setBool("automaticallyAddFallbackDomain", v);
  }
  bool rejectQuicHysteria() const { return b("rejectQuicHysteria", true); }
  void setRejectQuicHysteria(bool v) { s_.setBool("rejectQuicHysteria", v); }
  int64_t globalDialTimeout() const { return i("globalDialTimeout", 16); }
  void setGlobalDialTimeout(int64_t v) { s_.setInt("globalDialTimeout", v); }
  int64_t directDialingTimeout() const { return i("directDialingTimeout", 16); }
  void setDirectDialingTimeout(int64_t v) { s_.setInt("directDialingTimeout", v); }
  // A stored 0 reads as the default.
  int64_t policyHandshakeTimeout() const { return policy("policyHandshakeTimeout", 4); }
  int64_t policyConnectionIdleTimeout() const { return policy("policyConnectionIdleTimeout", 60); }
  void setPolicyConnectionIdleTimeout(int64_t v) { s_.setInt("policyConnectionIdleTimeout", v); }
  int64_t policyUdpIdleTimeout() const { return policy("policyUdpIdleTimeout", 120); }
  void setPolicyUdpIdleTimeout(int64_t v) { s_.setInt("policyUdpIdleTimeout", v); }
  int64_t policyUpLinkOnlyTimeout() const { return policy("policyUpLinkOnlyTimeout", -1); }
  void setPolicyUpLinkOnlyTimeout(int64_t v) { s_.setInt("policyUpLinkOnlyTimeout", v); }
  int64_t policyDownLinkOnlyTimeout() const { return policy("policyDownLinkOnlyTimeout", -1); }
  void setPolicyDownLinkOnlyTimeout(int64_t v) { s_.setInt("policyDownLinkOnlyTimeout", v); }

  // Proxy selector.
  ProxySelectorMode proxySelectorMode() const;
  void setProxySelectorMode(ProxySelectorMode v) {
    s_.setInt("proxySelectorMode", static_cast<int>(v));
  }
  ProxySelectorManualNodeSelectionMode proxySelectorManualMode() const;
  void setProxySelectorManualMode(ProxySelectorManualNodeSelectionMode v) {
    s_.setInt("proxySelectorManualMode", static_cast<int>(v));
  }
  BalanceStrategy proxySelectorManualMultipleBalanceStrategy() const;
  void setProxySelectorManualMultipleBalanceStrategy(BalanceStrategy v) {
    s_.setInt("proxySelectorManualMultipleBalanceStrategy", static_cast<int>(v));
  }
  // Texts that are not a decimal 64-bit integer are skipped.
  std::vector<int64_t> proxySelectorManualLandHandlers() const;
  void setProxySelectorLandHandlers(const std::vector<int64_t>& ids);

  // Nodes, node tests, subscriptions and geo data.
  PingMode pingMode() const;
  void setPingMode(PingMode v) { s_.setInt("pingMode", static_cast<int>(v)); }
  bool autoTestNodes() const { return b("autoTestNodes", true); }
  void setAutoTestNodes(bool v) { s_.setBool("autoTestNodes", v); }
  int64_t nodeTestInterval() const { return i("nodeTestInterval", 720); }
  void setNodeTestInterval(int64_t v) { s_.setInt("nodeTestInterval", v); }
  // The periodic node test reads it back by this name.
  static constexpr std::string_view kLastNodeTestTimeKey = "lastNodeTestTime";
  void setLastNodeTestTime(TimePoint t) { setTime(kLastNodeTestTimeKey, t); }
  // 1000..100000000 as stored; above reads as 100000000; missing or below 1000 as 100000.
  int64_t outboundSpeedTestBytes() const;
  // Clamped into 1000..100000000.
  void setOutboundSpeedTestBytes(int64_t bytes);
  std::optional<std::string> nodeGroup() const { return s_.getString("nodeGroup"); }
  void setNodeGroup(std::optional<std::string> v) { setOptional("nodeGroup", std::move(v)); }
  outbound::OutboundViewMode outboundViewMode() const;
  void setOutboundViewMode(outbound::OutboundViewMode v) {
    s_.setString("outboundViewMode", std::string(outbound::OutboundViewModeName(v)));
  }
  // A pair only when both keys are present and the column is 0..9.
  std::optional<SortState> sortCol() const;
  void setSortCol(std::optional<SortState> v);
  bool smScreenShowProtocol() const { return b("smScreenShowProtocol", false); }
  void setSmScreenShowProtocol(bool v) { s_.setBool("smScreenShowProtocol", v); }
  bool smScreenShowAddress() const { return b("smScreenShowAddress", false); }
  bool smScreenShowLatency() const { return b("smScreenShowLatency", false); }
  void setSmScreenShowLatency(bool v) { s_.setBool("smScreenShowLatency", v); }
  bool smScreenShowSpeed() const { return b("smScreenShowSpeed", true); }
  void setSmScreenShowSpeed(bool v) { s_.setBool("smScreenShowSpeed", v); }
  bool smScreenShowOk() const { return b("smScreenShowOk", true); }
  void setSmScreenShowOk(bool v) { s_.setBool("smScreenShowOk", v); }
  bool smScreenShowActive() const { return b("smScreenShowActive", true); }
  void setSmScreenShowActive(bool v) { s_.setBool("smScreenShowActive", v); }
  outbound::OutboundTableSmallScreenPreference outboundTableSmallScreenPreference() const;
  // Newest first; texts that are not decimal integers are skipped.
  std::vector<int64_t> recentlyUsedNodeIds() const;
  // Puts `id` in front (once), keeping 10; an id of 0 or less changes nothing.
  void addRecentlyUsedNodeId(int64_t id);
  NodesHelperSegment nodesHelperSegment() const;
  void setNodesHelperSegment(NodesHelperSegment v) {
    s_.setInt("nodesHelperSegment", static_cast<int>(v));
  }
  bool autoUpdate() const { return b("autoUpdate", true); }
  void setAutoUpdate(bool v) { s_.setBool("autoUpdate", v); }
  int64_t updateInterval() const { return i("updateInterval", 300); }
  void setUpdateInterval(int64_t v) { s_.setInt("updateInterval", v); }
  bool autoUpdateGeoFiles() const { return b("autoUpdateGeoFiles", true); }
  void setAutoUpdateGeoFiles(bool v) { s_.setBool("autoUpdateGeoFiles", v); }
  int64_t geoUpdateInterval() const { return i("geoUpdateInterval", 7); }
  void setGeoUpdateInterval(int64_t v) { s_.setInt("geoUpdateInterval", v); }
  std::optional<TimePoint> lastGeoUpdate() const { return time("lastGeoUpdate"); }
  void setLastGeoUpdate(TimePoint t) { setTime("lastGeoUpdate", t); }

  // Connection log, home page and diagnostics.
  bool enableLog() const { return b("enableLog", false); }
  void enableLog(bool v) { s_.setBool("enableLog", v); }
  bool showApp() const { return b("showApp", false); }
  void setShowApp(bool v) { s_.setBool("showApp", v); }
  bool showHandler() const { return b("showHandler", false); }
  void setShowHandler(bool v) { s_.setBool("showHandler", v); }
  bool showRealtimeUsage() const { return b("showRealtimeUsage", false); }
  void setShowRealtimeUsage(bool v) { s_.setBool("showRealtimeUsage", v); }
  bool showSessionOngoing() const { return b("showSessionOngoing", false); }
  void setShowSessionOngoing(bool v) { s_.setBool("showSessionOngoing", v); }
  bool dismissSameRoute() const { return b("dismissSameRoute", true); }
  void setDismissSameRoute(bool v) { s_.setBool("dismissSameRoute", v); }
  bool enableDebugLog() const { return b("enableDebugLog", false); }
  void setEnableDebugLog(bool v) { s_.setBool("enableDebugLog", v); }
  bool shareLog() const { return b("shareLog", true); }
  void setShareLog(bool v) { s_.setBool("shareLog", v); }
  bool shareCnDirectApps() const { return b("shareCnDirectApps", false); }
  bool useCustomizableHomePage() const { return b("useCustomizableHomePage", false); }
  void setUseCustomizableHomePage(bool v) { s_.setBool("useCustomizableHomePage", v); }
  std::set<std::string> hiddenHomeWidgetIds() const;
  void setHiddenHomeWidgetIds(const std::set<std::string>& ids);
  // None when missing or empty. Text that is no layout is logged, removed and read as none.
  std::optional<home::HomeLayout> getHomeWidgetRows(home::HomeLayoutPreset preset) const;
  void setHomeWidgetRows(home::HomeLayoutPreset preset, const home::HomeLayout& layout);
  void clearHomeWidgetRows(home::HomeLayoutPreset preset);
  static std::string homeWidgetRowsKey(home::HomeLayoutPreset preset);

  // Application shell and window.
  double windowWidth() const { return d("windowWidth", 800); }
  void setWindowWidth(double v) { s_.setDouble("windowWidth", v); }
  double windowHeight() const { return d("windowHeight", 600); }
  void setWindowHeight(double v) { s_.setDouble("windowHeight", v); }
  std::optional<double> windowX() const { return s_.getDouble("windowX"); }
  void setWindowX(double v) { s_.setDouble("windowX", v); }
  std::optional<double> windowY() const { return s_.getDouble("windowY"); }
  void setWindowY(double v) { s_.setDouble("windowY", v); }
  ThemeMode themeMode() const;
  void setThemeMode(ThemeMode v) { s_.setInt("themeMode", static_cast<int>(v)); }
  // None: follow the system's language.
  std::optional<l10n::Language> language() const;
  void setLanguage(std::optional<l10n::Language> v);
  std::string initialLocation() const { return str("initialLocation", "/node"); }
  void setInitialLocation(std::string v) { s_.setString("initialLocation", std::move(v)); }
  bool initialLaunch() const { return b("initialLaunch", true); }
  void setInitialLaunch() { s_.setBool("initialLaunch", false); }
  bool welcomeShown() const { return b("welcomeShown", false); }
  void setWelcomeShown() { s_.setBool("welcomeShown", true); }
  bool databaseInitialized() const { return b("databaseInitialized", false); }
  void setDatabaseInitialized(bool v) { s_.setBool("databaseInitialized", v); }
  // 0..1022; drawn at random and stored when missing (or outside that range).
  int machineId() const;
  std::optional<TimePoint> reviewFirstUseAt() const { return time("reviewFirstUseAt"); }
  void setReviewFirstUseAt(TimePoint t) { setTime("reviewFirstUseAt", t); }
  int64_t reviewAppOpenCount() const { return i("reviewAppOpenCount", 0); }
  void setReviewAppOpenCount(int64_t v) { s_.setInt("reviewAppOpenCount", v); }
  int64_t reviewPromptCount() const { return i("reviewPromptCount", 0); }
  void setReviewPromptCount(int64_t v) { s_.setInt("reviewPromptCount", v); }
  std::optional<TimePoint> reviewLastPromptAt() const { return time("reviewLastPromptAt"); }
  void setReviewLastPromptAt(TimePoint t) { setTime("reviewLastPromptAt", t); }
  bool reviewAutoPromptDisabled() const { return b("reviewAutoPromptDisabled", false); }
  void setReviewAutoPromptDisabled() { s_.setBool("reviewAutoPromptDisabled", true); }

  // Cloud sync and this device's identity.
  bool syncNodeSub() const { return b("syncNodeSub", false); }
  void setSyncNodeSub(bool v) { s_.setBool("syncNodeSub", v); }
  bool syncRoute() const { return b("syncRoute", false); }
  void setSyncRuleDnsSet(bool v) { s_.setBool("syncRoute", v); }
  bool syncServer() const { return b("syncServer", false); }
  void setSyncServer(bool v) { s_.setBool("syncServer", v); }
  bool syncSelectorSetting() const { return b("syncSelectorSetting", false); }
  void setSyncSelectorSetting(bool v) { s_.setBool("syncSelectorSetting", v); }
  bool cloudSync() const { return b("cloudSync", true); }
  // A version 4 UUID in lower case, made and stored when missing or empty.
  std::string uniqueDeviceId() const;
  std::optional<std::string> fcmToken() const { return s_.getString("fcmToken"); }
  void setFcmToken(std::optional<std::string> v) { setOptional("fcmToken", std::move(v)); }
  std::optional<TimePoint> deviceIdRefreshTime() const { return time("deviceIdRefreshTime"); }
  void setDeviceIdUpdateTime(TimePoint t) { setTime("deviceIdRefreshTime", t); }

  // Realm server and file transfer.
  bool realmServerEnabled() const { return b("realmServerEnabled", false); }
  void setRealmServerEnabled(bool v) { s_.setBool("realmServerEnabled", v); }
  std::optional<std::string> realmServerAuth() const { return s_.getString("realmServerAuth"); }
  void setRealmServerAuth(std::string v) { s_.setString("realmServerAuth", std::move(v)); }
  // The secret lives in the secure storage; an earlier run may have left it here.
  void removeRealmServerAuth() { s_.remove("realmServerAuth"); }
  std::optional<std::string> realmServerHysteriaConfigBase64() const {
    return s_.getString("realmServerHysteriaConfigBase64");
  }
  void setRealmServerHysteriaConfigBase64(std::string v) {
    s_.setString("realmServerHysteriaConfigBase64", std::move(v));
  }
  std::optional<std::string> realmDeviceName() const { return s_.getString("realmDeviceName"); }
  void setRealmDeviceName(std::string v) { s_.setString("realmDeviceName", std::move(v)); }
  std::optional<std::string> realmDeviceRealmUrl() const {
    return s_.getString("realmDeviceRealmUrl");
  }
  void setRealmDeviceRealmUrl(std::string v) { s_.setString("realmDeviceRealmUrl", std::move(v)); }
  // None when missing or blank; the setters store the text trimmed.
  std::optional<std::string> fileTransferSaveDir() const { return nonBlank("fileTransferSaveDir"); }
  void setFileTransferSaveDir(std::string_view v) { setTrimmed("fileTransferSaveDir", v); }
  std::optional<std::string> fileTransferShareUrl() const {
    return nonBlank("fileTransferShareUrl");
  }
  void setFileTransferShareUrl(std::string_view v) { setTrimmed("fileTransferShareUrl", v); }
  // The share address carries the senders' password: kept in the secure storage, and moved
  // there from here when an earlier run left it.
  void removeFileTransferShareUrl() { s_.remove("fileTransferShareUrl"); }
  std::optional<std::string> fileTransferAuth() const { return s_.getString("fileTransferAuth"); }
  void setFileTransferAuth(std::string v) { s_.setString("fileTransferAuth", std::move(v)); }
  // The receiver's secret lives in the secure storage; a value an earlier run left here is moved
  // there and removed.
  void removeFileTransferAuth() { s_.remove("fileTransferAuth"); }
  std::optional<std::string> fileTransferHysteriaConfigBase64() const {
    return s_.getString("fileTransferHysteriaConfigBase64");
  }
  void setFileTransferHysteriaConfigBase64(std::string v) {
    s_.setString("fileTransferHysteriaConfigBase64", std::move(v));
  }

  // The manual proxy selector: tag "代理", strategy ALL, filter of the selected nodes only, the
  // land handlers above, balance RANDOM for one node, else the chosen balance strategy.
  kivo::router::SelectorConfig manualSelectorConfig() const;

  // The route text as a list (see `tunRoutes4List`).
  static std::vector<std::string> SplitRoutes(std::string_view routes);

 private:
  bool b(std::string_view key, bool def) const { return s_.getBool(key).value_or(def); }
  int64_t i(std::string_view key, int64_t def) const { return s_.getInt(key).value_or(def); }
  double d(std::string_view key, double def) const { return s_.getDouble(key).value_or(def); }
  std::string str(std::string_view key, std::string_view def) const {
    auto v = s_.getString(key);
    return v ? std::move(*v) : std::string(def);
  }
  int64_t policy(std::string_view key, int64_t def) const {
    auto v = s_.getInt(key);
    return v && *v != 0 ? *v : def;
  }
  std::optional<int64_t> enumIndex(std::string_view key, int64_t count) const;
  void setTrimmed(std::string_view key, std::string_view v);
  std::optional<std::string> nonBlank(std::string_view key) const;
  void setOptional(std::string_view key, std::optional<std::string> v);
  std::optional<TimePoint> time(std::string_view key) const;
  void setTime(std::string_view key, TimePoint t);
  std::vector<int64_t> ids(std::string_view key) const;

  PreferenceStore& s_;
};

}  // namespace corvane::pref_helper
