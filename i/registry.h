#pragma once

// A registry of the plug-ins of one kind (outbound clients, inbound servers, transports, security
// engines, DNS server kinds), keyed by the full name of the configuration message each one is
// built from. A protocol's package owns the translation from its message to its objects and adds
// it here from one line of the explicit list of its kind; a central builder looks the decoded
// message up and never names a protocol's type.
//
// The lists are explicit calls, never static registrars: the linker drops an object file of a
// static library that nothing refers to, and with it any registrar inside.
//
// Ownership: the registry owns copies of its factories. It is filled once, then only read, so a
// filled registry may be shared between threads without a lock.

#include <google/protobuf/message.h>

#include <functional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/serial/serial.h"
#include "common/serial/type_name.h"

namespace quarl::i {

template <class Product, class Settings>
class Registry {
 public:
  // Builds the product of one configuration message, with what every build of the kind takes.
  using Factory = std::function<Result<Product>(const google::protobuf::Message&, const Settings&)>;

  // Adds the factory of messages of type `Config`, a generated message type; `make` is called as
  // make(const Config&, const Settings&). A second factory for a type that has one is refused
  // (the first stays): two packages claiming one message is a fault of the list, not a choice.
  template <class Config, class F>
  Error Add(F make) {
    serial::KnowType<Config>();
    std::string name = serial::TypeNameOf<Config>();
    if (Has(name)) return Duplicate(name);
    types_[std::type_index(typeid(Config))] = name;
    return AddByName(std::move(name),
                     [make = std::move(make)](const google::protobuf::Message& m,
                                              const Settings& s) -> Result<Product> {
                       // Generated classes are final: anything else of the same name (a dynamic
                       // message) is read into the generated type first.
                       if (typeid(m) == typeid(Config)) {
                         return make(static_cast<const Config&>(m), s);
                       }
                       Config copy;
                       if (!copy.ParseFromString(m.SerializeAsString())) {
                         return Err(errors::New("cannot read " + m.GetTypeName()));
                       }
                       return make(static_cast<const Config&>(copy), s);
                     });
  }

  // As Add, by the message's full name; refused when the name has a factory.
  Error AddByName(std::string full_name, Factory make) {
    if (Has(full_name)) return Duplicate(full_name);
    factories_.emplace(std::move(full_name), std::move(make));
    return {};
  }

  // The factory of `full_name`, or null.
  const Factory* Find(std::string_view full_name) const {
    auto it = factories_.find(std::string(full_name));
    return it == factories_.end() ? nullptr : &it->second;
  }
  // Generated classes are final: the class of a generated message names its type without its
  // descriptor (whose first use builds those of its file and of the pool's own schema).
  const Factory* Find(const google::protobuf::Message& config) const {
    if (auto it = types_.find(std::type_index(typeid(config))); it != types_.end()) {
      return Find(it->second);
    }
    return Find(config.GetDescriptor()->full_name());
  }
  bool Has(std::string_view full_name) const { return Find(full_name) != nullptr; }
  // The full names of every message type that has a factory, in no fixed order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    out.reserve(factories_.size());
    for (const auto& [name, f] : factories_) out.push_back(name);
    return out;
  }
  size_t Size() const noexcept { return factories_.size(); }

 private:
  static Error Duplicate(const std::string& name) {
    return errors::New("a second factory for " + name);
  }

  std::unordered_map<std::string, Factory> factories_;
  // The full name of each generated type added with Add.
  std::unordered_map<std::type_index, std::string> types_;
};

}  // namespace quarl::i
