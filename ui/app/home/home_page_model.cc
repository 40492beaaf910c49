#include "ui/app/home/home_page_model.h"

namespace corvane::home {

StandardHomeArrangement StandardHomeCards(const std::set<std::string>& hidden,
                                          const StandardHomeInputs& in) {
  auto shown = [&hidden](const char* id) { return hidden.count(id) == 0; };
  StandardHomeArrangement a;
  std::vector<std::string> middle;
  for (const char* id : {"route", "proxySelector", "inbound", "subscription"}) {
    if (shown(id)) middle.push_back(id);
  }
  if (shown("realmServer") && RealmCardShown(in.connected)) middle.push_back("realmServer");
  if (in.compact) {
    if (shown("nodes")) a.list.push_back("nodes");
    // In a wide window the card hides itself in automatic selection; here it takes no place.
    if (in.manualSelection && shown("nodesHelper")) a.list.push_back("nodesHelper");
    a.list.insert(a.list.end(), middle.begin(), middle.end());
    return a;
  }
  a.left = std::move(middle);
  if (shown("nodes")) a.right.push_back("nodes");
  if (shown("nodesHelper")) a.right.push_back("nodesHelper");
  return a;
}

std::vector<std::string> StandardStatCards(const std::set<std::string>& hidden) {
  std::vector<std::string> ids;
  for (const char* id : {"upload", "download", "memory", "connections"}) {
    if (!hidden.count(id)) ids.push_back(id);
  }
  return ids;
}

bool StatsInLayout(const HomeLayout& layout) {
  for (const std::string& id : AllIds(layout)) {
    if (IsStatisticId(id)) return true;
  }
  return false;
}

bool RealmCardShown(bool connected) { return connected; }

}  // namespace corvane::home
