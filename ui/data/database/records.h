#pragma once

// The row classes of the UI database: the generated ones (rows_gen.h, one per table whose row is
// exactly its columns) and the four written by hand here, which differ from their columns:
//
// - `OutboundHandlerGroup`: its companion never names place_on_top, so a synced group keeps the
//   local ordering choice;
// - `HandlerSelector`: a selector's name and configuration;
// - `CustomRouteMode`: has no time field, and a JSON form without "internalDnsServers" reads as an
//   empty list;
// - `DnsServer`: one of three kinds of server entry. Its companion writes all three server columns,
//   NULL where unset, so that a change of kind received from another device cannot leave two kinds
//   set in one row.
//
// The node row, `OutboundHandler`, is in outbound_handler.h. The hand-written classes write their
// date-times in JSON as ISO 8601 text and read them the same way.

#include "ui/data/database/rows_gen.h"

#include <string>
#include <vector>

namespace corvane::database {

struct OutboundHandlerGroup {
  std::string name;
  bool placeOnTop = false;
  std::optional<DateTime> updatedAt;

  static constexpr std::string_view kClassName = "OutboundHandlerGroup";
  static constexpr DateJson kDateJson = DateJson::kIso;
  static const Table& table() { return OutboundHandlerGroupsCompanion::table(); }
  static constexpr auto Fields() {
    return std::tuple{
        Field<OutboundHandlerGroup, std::string>{"name", "name", &OutboundHandlerGroup::name},
        Field<OutboundHandlerGroup, bool>{"placeOnTop", "place_on_top",
                                          &OutboundHandlerGroup::placeOnTop},
        Field<OutboundHandlerGroup, std::optional<DateTime>>{"updatedAt", "updated_at",
                                                             &OutboundHandlerGroup::updatedAt}};
  }
  static constexpr auto JsonFields() { return Fields(); }
  static quarl::Result<OutboundHandlerGroup> map(SQLite::Statement& row,
                                                 std::string_view prefix = {}) {
    return detail::MapRow<OutboundHandlerGroup>(row, prefix);
  }
  // `name` and `updatedAt` (present also when null); place_on_top and rowid stay absent.
  OutboundHandlerGroupsCompanion toCompanion() const {
    OutboundHandlerGroupsCompanion c;
    c.name = name;
    c.updatedAt = updatedAt;
    return c;
  }
  nlohmann::ordered_json toJson() const { return detail::RowToJson(*this); }
  static quarl::Result<OutboundHandlerGroup> fromJson(const nlohmann::ordered_json& j) {
    return detail::RowFromJson<OutboundHandlerGroup>(j);
  }
};

struct HandlerSelector {
  std::string name;
  SelectorConfigConverter::Value config;
  std::optional<DateTime> updatedAt;

  static constexpr std::string_view kClassName = "HandlerSelector";
  static constexpr DateJson kDateJson = DateJson::kIso;
  static const Table& table() { return HandlerSelectorsCompanion::table(); }
  static constexpr auto Fields() {
    return std::tuple{Field<HandlerSelector, std::string>{"name", "name", &HandlerSelector::name},
                      Field<HandlerSelector, SelectorConfigConverter::Value>{
                          "config", "config", &HandlerSelector::config},
                      Field<HandlerSelector, std::optional<DateTime>>{"updatedAt", "updated_at",
                                                                      &HandlerSelector::updatedAt}};
  }
  static constexpr auto JsonFields() { return Fields(); }
  static quarl::Result<HandlerSelector> map(SQLite::Statement& row, std::string_view prefix = {}) {
    return detail::MapRow<HandlerSelector>(row, prefix);
  }
  // updated_at only when set, then name and config.
  quarl::Result<ValueSet> toColumns() const { return detail::RowColumns(*this, true); }
  // `updatedAt` present also when null, so that inserting it stores NULL.
  HandlerSelectorsCompanion toCompanion() const {
    HandlerSelectorsCompanion c;
    c.updatedAt = updatedAt;
    c.name = name;
    c.config = config;
    return c;
  }
  nlohmann::ordered_json toJson() const { return detail::RowToJson(*this); }
  static quarl::Result<HandlerSelector> fromJson(const nlohmann::ordered_json& j) {
    return detail::RowFromJson<HandlerSelector>(j);
  }
};

struct CustomRouteMode {
  int64_t id = 0;
  std::string name;
  RouterConfigConverter::Value routerConfig;
  DnsRulesConverter::Value dnsRules;
  std::vector<std::string> internalDnsServers;

  static constexpr std::string_view kClassName = "CustomRouteMode";
  static constexpr DateJson kDateJson = DateJson::kIso;
  static const Table& table() { return CustomRouteModesCompanion::table(); }
  static constexpr auto Fields() {
    return std::tuple{Field<CustomRouteMode, int64_t>{"id", "id", &CustomRouteMode::id},
                      Field<CustomRouteMode, std::string>{"name", "name", &CustomRouteMode::name},
                      Field<CustomRouteMode, RouterConfigConverter::Value>{
                          "routerConfig", "router_config", &CustomRouteMode::routerConfig},
                      Field<CustomRouteMode, DnsRulesConverter::Value>{"dnsRules", "dns_rules",
                                                                       &CustomRouteMode::dnsRules},
                      Field<CustomRouteMode, std::vector<std::string>>{
                          "internalDnsServers", "internal_dns_servers",
                          &CustomRouteMode::internalDnsServers, kEmptyIfNull}};
  }
  static constexpr auto JsonFields() { return Fields(); }
  // updated_at is not read.
  static quarl::Result<CustomRouteMode> map(SQLite::Statement& row, std::string_view prefix = {}) {
    return detail::MapRow<CustomRouteMode>(row, prefix);
  }
  // Every column but updated_at, which an insert then stamps.
  CustomRouteModesCompanion toCompanion() const {
    CustomRouteModesCompanion c;
    c.id = id;
    c.name = name;
    c.routerConfig = routerConfig;
    c.dnsRules = dnsRules;
    c.internalDnsServers = internalDnsServers;
    return c;
  }
  nlohmann::ordered_json toJson() const { return detail::RowToJson(*this); }
  static quarl::Result<CustomRouteMode> fromJson(const nlohmann::ordered_json& j) {
    return detail::RowFromJson<CustomRouteMode>(j);
  }

  // The selector tag of each routing rule, in rule order; empty tags left out, repeats kept.
  std::vector<std::string> getSelectorTags() const;
  // Whether some rule names the built-in proxy selector.
  bool hasDefaultProxySelector() const;
};

struct DnsServer {
  int64_t id = 0;
  std::string name;
  std::optional<DnsServerConverter::Value> dnsServer;
  std::optional<ConcurrentDnsServerConverter::Value> concurrentDnsServer;
  std::optional<SerialDnsServerConverter::Value> serialDnsServer;
  std::optional<DateTime> updatedAt;

  static constexpr std::string_view kClassName = "DnsServer";
  static constexpr DateJson kDateJson = DateJson::kIso;
  static const Table& table() { return DnsServersCompanion::table(); }
  static constexpr auto Fields() {
    return std::tuple{
        Field<DnsServer, int64_t>{"id", "id", &DnsServer::id},
        Field<DnsServer, std::string>{"name", "name", &DnsServer::name},
        Field<DnsServer, std::optional<DnsServerConverter::Value>>{"dnsServer", "dns_server",
                                                                   &DnsServer::dnsServer},
        Field<DnsServer, std::optional<ConcurrentDnsServerConverter::Value>>{
            "concurrentDnsServer", "concurrent_dns_server", &DnsServer::concurrentDnsServer},
        Field<DnsServer, std::optional<SerialDnsServerConverter::Value>>{
            "serialDnsServer", "serial_dns_server", &DnsServer::serialDnsServer},
        Field<DnsServer, std::optional<DateTime>>{"updatedAt", "updated_at",
                                                  &DnsServer::updatedAt}};
  }
  static constexpr auto JsonFields() {
    return std::tuple{
        Field<DnsServer, int64_t>{"id", "id", &DnsServer::id},
        Field<DnsServer, std::optional<DateTime>>{"updatedAt", "updated_at", &DnsServer::updatedAt},
        Field<DnsServer, std::string>{"name", "name", &DnsServer::name},
        Field<DnsServer, std::optional<DnsServerConverter::Value>>{"dnsServer", "dns_server",
                                                                   &DnsServer::dnsServer},
        Field<DnsServer, std::optional<ConcurrentDnsServerConverter::Value>>{
            "concurrentDnsServer", "concurrent_dns_server", &DnsServer::concurrentDnsServer},
        Field<DnsServer, std::optional<SerialDnsServerConverter::Value>>{
            "serialDnsServer", "serial_dns_server", &DnsServer::serialDnsServer}};
  }
  static quarl::Result<DnsServer> map(SQLite::Statement& row, std::string_view prefix = {}) {
    return detail::MapRow<DnsServer>(row, prefix);
  }
  // updated_at and the server columns only when set.
  quarl::Result<ValueSet> toColumns() const { return detail::RowColumns(*this, true); }
  // Every column present: the server columns that are unset as NULL, `updatedAt` also when null.
  DnsServersCompanion toCompanion() const {
    DnsServersCompanion c;
    c.updatedAt = updatedAt;
    c.id = id;
    c.name = name;
    c.dnsServer = dnsServer;
    c.concurrentDnsServer = concurrentDnsServer;
    c.serialDnsServer = serialDnsServer;
    return c;
  }
  nlohmann::ordered_json toJson() const { return detail::RowToJson(*this); }
  static quarl::Result<DnsServer> fromJson(const nlohmann::ordered_json& j) {
    return detail::RowFromJson<DnsServer>(j);
  }
};

}  // namespace corvane::database
