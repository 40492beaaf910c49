#pragma once

// The process-wide registry of object creators keyed by configuration message type: a package
// registers, once at start, the function that turns its configuration message into its object,
// and a factory that holds only a decoded message asks `CreateObject` for the object without
// naming the package. Objects travel as std::any; the factory checks the kind it expects.
//
// Registration happens from explicit calls (never from static registrars, which the linker drops
// from static libraries); after start the registry is only read. Both operations take one lock.

#include <google/protobuf/message.h>

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/serial/type_name.h"

namespace quarl::creator {

using Creator = std::function<Result<std::any>(const Context&, const google::protobuf::Message&)>;

// Registers `make` for messages of the type `full_name`; "<full_name> is already registered" when
// that type has one already (the first stays).
Error RegisterConfig(std::string full_name, Creator make);

// Registers `make`, called as make(ctx, const Config&), for the generated message type `Config`.
// A message of another class with the same type name (a dynamic message) is read into `Config`
// first.
template <class Config, class F>
Error RegisterConfig(F make) {
  return RegisterConfig(
      serial::TypeNameOf<Config>(),
      [make = std::move(make)](const Context& ctx,
                               const google::protobuf::Message& m) -> Result<std::any> {
        // Generated classes are final, so the class names the type exactly.
        if (typeid(m) == typeid(Config)) {
          return make(ctx, static_cast<const Config&>(m));
        }
        Config copy;
        if (!copy.ParseFromString(m.SerializeAsString())) {
          return Err(errors::New("cannot read " + m.GetTypeName()));
        }
        return make(ctx, static_cast<const Config&>(copy));
      });
}

// Runs the creator of `config`'s type; "<type> is not registered" when there is none.
Result<std::any> CreateObject(const Context& ctx, const google::protobuf::Message& config);

// Whether a creator for `full_name` is registered.
bool IsRegistered(std::string_view full_name);

}  // namespace quarl::creator
