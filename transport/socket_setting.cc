/*
 * Converts two option enums to and from their names, with one table per enum serving both
 * directions so that the spellings agree.
 */
#include "transport/socket_setting.h"

#include <array>
#include <utility>

namespace quarl::transport {

namespace {

// Falls back to the number when no row matches: value 7 gives "7".
template <class E, size_t N>
std::string NameOf(const std::array<std::pair<E, std::string_view>, N>& table, E v) {
  for (const auto& [value, name] : table) {
    if (value == v) return std::string(name);
  }
  return std::to_string(static_cast<int32_t>(v));
}

// The match is exact and case-sensitive: "Enable" is found, "enable" is not. Decimal text written
// by NameOf is not read back either, so "7" gives nullopt.
template <class E, size_t N>
std::optional<E> ValueOf(const std::array<std::pair<E, std::string_view>, N>& table,
                         std::string_view name) {
  for (const auto& [value, n] : table) {
    if (n == name) return value;
  }
  return std::nullopt;
}

// The count has to equal the number of rows, as a surplus slot would be value 0 with an empty
// name.
constexpr std::array<std::pair<SocketConfig_TCPFastOpenState, std::string_view>, 3> kTfoNames{{
    {SocketConfig_TCPFastOpenState::AsIs, "AsIs"},
    {SocketConfig_TCPFastOpenState::Enable, "Enable"},
    {SocketConfig_TCPFastOpenState::Disable, "Disable"},
}};

constexpr std::array<std::pair<SocketConfig_TProxyMode, std::string_view>, 3> kTproxyNames{{
    {SocketConfig_TProxyMode::Off, "Off"},
    {SocketConfig_TProxyMode::TProxy, "TProxy"},
    {SocketConfig_TProxyMode::Redirect, "Redirect"},
}};

}  // namespace

std::string String(SocketConfig_TCPFastOpenState v) { return NameOf(kTfoNames, v); }
std::optional<SocketConfig_TCPFastOpenState> TCPFastOpenStateFromName(std::string_view name) {
  return ValueOf(kTfoNames, name);
}
std::string String(SocketConfig_TProxyMode v) { return NameOf(kTproxyNames, v); }
std::optional<SocketConfig_TProxyMode> TProxyModeFromName(std::string_view name) {
  return ValueOf(kTproxyNames, name);
}

}  // namespace quarl::transport
