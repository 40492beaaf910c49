#include "app/client/client.h"

namespace quarl::client {

Client::Client() : components(std::make_shared<common::Components>()) {}
Client::~Client() = default;

Error Client::Start() {
  std::vector<common::Member> all;
  all.reserve(inbounds.size() + 1);
  all.emplace_back(components);
  all.insert(all.end(), inbounds.begin(), inbounds.end());
  return common::StartAll(all);
}

Error Client::Close() {
  std::vector<common::Member> all(inbounds.begin(), inbounds.end());
  all.emplace_back(components);
  Error err = common::CloseAll(all);
  if (logger) logger->Close();
  return err;
}

}  // namespace quarl::client
