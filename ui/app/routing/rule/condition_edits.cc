/*
 * Edits the lists of a `Condition` in place for the editor's panels. Adders check or parse their
 * input before touching the list, so rejected input leaves it as it was; the setters for networks
 * and protocols first look for the value, so selecting it twice keeps one entry.
 */
#include "ui/app/routing/rule/condition_edits.h"

#include "ui/app/routing/rule/mode_form.h"
#include "ui/common/validators.h"

#include <algorithm>

namespace corvane::route_rule {

bool RemoveFirst(google::protobuf::RepeatedPtrField<std::string>& list, const std::string& value) {
  for (int i = 0; i < list.size(); ++i) {
    if (list.Get(i) == value) {
      list.DeleteSubrange(i, 1);
      return true;
    }
  }
  return false;
}

bool AddText(google::protobuf::RepeatedPtrField<std::string>& list, const std::string& text) {
  if (text.empty()) return false;
  *list.Add() = text;
  return true;
}

bool AddCidr(google::protobuf::RepeatedPtrField<std::string>& list, const std::string& text) {
  if (text.empty() || !common::isValidCidr(text)) return false;
  *list.Add() = text;
  return true;
}

bool AddPorts(google::protobuf::RepeatedPtrField<PortRange>& list, std::string_view text) {
  std::optional<std::vector<PortRange>> ranges = parsePortSection(text);
  if (!ranges) return false;
  // Runs only after the whole text has parsed, so a rejected text adds no partial set of ranges.
  for (auto& r : *ranges) *list.Add() = std::move(r);
  return true;
}

bool HasNetwork(const Condition& c, kivo::common::net::Network network) {
  return std::find(c.networks().begin(), c.networks().end(), network) != c.networks().end();
}

void SetNetwork(Condition& c, kivo::common::net::Network network, bool selected) {
  if (selected) {
    if (!HasNetwork(c, network)) c.add_networks(network);
    return;
  }
  auto* list = c.mutable_networks();
  // The repeated enum field stores plain ints, hence the cast. Each copy goes: {TCP, UDP, TCP}
  // without TCP becomes {UDP}.
  list->erase(std::remove(list->begin(), list->end(), static_cast<int>(network)), list->end());
}

bool HasProtocol(const Condition& c, const std::string& protocol) {
  return std::find(c.protocols().begin(), c.protocols().end(), protocol) != c.protocols().end();
}

void SetProtocol(Condition& c, const std::string& protocol, bool selected) {
  if (selected) {
    if (!HasProtocol(c, protocol)) c.add_protocols(protocol);
    return;
  }
  // Repeats until nothing matches, so duplicates go too: {"tls", "quic", "tls"} loses "tls" in two
  // passes and the third ends the loop.
  while (RemoveFirst(*c.mutable_protocols(), protocol)) {
  }
}

}  // namespace corvane::route_rule
