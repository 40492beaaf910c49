#pragma once

// The edits the condition editor's panels make to a `Condition` in place. Each returns whether it
// changed anything, so that a panel calls its change hook only then.

#include "kivo/router/router.pb.h"

#include <string>
#include <string_view>

namespace corvane::route_rule {

// Removes the first entry equal to `value` (lists of texts and of messages).
bool RemoveFirst(google::protobuf::RepeatedPtrField<std::string>& list, const std::string& value);
template <class M>
bool RemoveFirst(google::protobuf::RepeatedPtrField<M>& list, const M& value) {
  for (int i = 0; i < list.size(); ++i) {
    if (list.Get(i).SerializeAsString() == value.SerializeAsString()) {
      list.DeleteSubrange(i, 1);
      return true;
    }
  }
  return false;
}
// Appends a non-empty text unchanged (duplicates allowed).
bool AddText(google::protobuf::RepeatedPtrField<std::string>& list, const std::string& text);
// Appends a CIDR as typed when `isValidCidr` accepts it; host bits and duplicates stay.
bool AddCidr(google::protobuf::RepeatedPtrField<std::string>& list, const std::string& text);
// Appends the ranges of a port field (see `parsePortSection`).
bool AddPorts(google::protobuf::RepeatedPtrField<kivo::common::net::PortRange>& list,
              std::string_view text);
// A chip of the network row or of the protocol row: selecting appends, deselecting removes the
// value and keeps the others in their order.
void SetNetwork(kivo::router::Condition& c, kivo::common::net::Network network, bool selected);
void SetProtocol(kivo::router::Condition& c, const std::string& protocol, bool selected);
bool HasNetwork(const kivo::router::Condition& c, kivo::common::net::Network network);
bool HasProtocol(const kivo::router::Condition& c, const std::string& protocol);

// The four protocols the protocol panel offers, in its order.
inline constexpr std::string_view kProtocols[] = {"tls", "http1", "quic", "bittorrent"};

}  // namespace corvane::route_rule
