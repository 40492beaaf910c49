/*
 * Keeps a map from message type name to creator behind one mutex: registration fills it, and
 * creation looks up the name in the message's descriptor and runs what it finds.
 */
#include "common/creator/creator.h"

#include <mutex>
#include <unordered_map>

namespace quarl::creator {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, Creator> creators;
};

Registry& Instance() {
  static Registry* r = new Registry;  // never destroyed: creators may run during exit
  return *r;
}

}  // namespace

Error RegisterConfig(std::string full_name, Creator make) {
  Registry& r = Instance();
  std::lock_guard lock(r.mu);
  if (r.creators.contains(full_name)) return errors::New(full_name + " is already registered");
  r.creators.emplace(std::move(full_name), std::move(make));
  return {};
}

Result<std::any> CreateObject(const Context& ctx, const google::protobuf::Message& config) {
  const std::string& name = config.GetDescriptor()->full_name();
  // Copied under the lock and called after its release, so a creator may itself create objects or
  // register types; the mutex is not recursive, and calling under it would deadlock.
  Creator make;
  {
    Registry& r = Instance();
    std::lock_guard lock(r.mu);
    auto it = r.creators.find(name);
    if (it == r.creators.end()) return Err(errors::New(name + " is not registered"));
    make = it->second;
  }
  return make(ctx, config);
}

bool IsRegistered(std::string_view full_name) {
  Registry& r = Instance();
  std::lock_guard lock(r.mu);
  return r.creators.contains(std::string(full_name));
}

}  // namespace quarl::creator
