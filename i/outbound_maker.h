#pragma once

// The shape every outbound protocol's package follows: it turns its configuration message into a
// settings record (its translation), and hands the record to a maker that builds the client. The
// package registers its translation with its real maker; a test registers the same translation
// with a maker of its own, to see what a configuration turns into.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "common/errors/errors.h"
#include "i/handler.h"
#include "i/outbound_build.h"

namespace quarl::i {

template <class Settings, class T>
using Maker = std::function<Result<std::shared_ptr<T>>(Settings)>;

// A maker for a protocol this build has no client of: "<protocol> is not supported yet".
template <class Settings, class T>
Maker<Settings, T> NotSupportedMaker(std::string protocol) {
  return [protocol = std::move(protocol)](Settings) -> Result<std::shared_ptr<T>> {
    return Err(errors::New(protocol + " is not supported yet"));
  };
}

// The product of a made client (wrapped by the builder) or a complete outbound.
template <class T>
Result<OutboundProduct> ProductOf(Result<std::shared_ptr<T>> made) {
  if (!made) return Err(made.error());
  if constexpr (std::is_base_of_v<Outbound, T>) {
    return OutboundProduct{nullptr, std::move(*made)};
  } else {
    return OutboundProduct{std::move(*made), nullptr};
  }
}

}  // namespace quarl::i
