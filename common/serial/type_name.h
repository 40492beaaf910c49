#pragma once

// The full name of a generated message type ("kivo.proxy.socks.SocksServerConfig"), read without
// its descriptor. `T::descriptor()` builds the descriptors of T's file and, through them, of the
// files that file's fields name; the registries keyed by type name are filled at every start for
// every protocol, where a run uses a few.

#include <google/protobuf/any.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/arenastring.h>

#include <string>
#include <string_view>

namespace quarl::serial {

template <class T>
std::string TypeNameOf() {
  // The generated class keeps its name for the Any code alone; packing through AnyMetadata reads
  // it (Any::PackFrom of a full message goes through the descriptor instead).
  google::protobuf::Arena arena;
  google::protobuf::internal::ArenaStringPtr url;
  google::protobuf::internal::ArenaStringPtr value;
  url.InitDefault();
  value.InitDefault();
  google::protobuf::internal::AnyMetadata(&url, &value).PackFrom<T>(&arena, T::default_instance());
  std::string_view name = url.Get();
  name.remove_prefix(name.rfind('/') + 1);
  return std::string(name);
}

}  // namespace quarl::serial
