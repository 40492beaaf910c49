#pragma once

#include <string>

namespace kivo::outbound {
class HandlerConfig;
}  // namespace kivo::outbound

namespace quarl::util {

// The tag of a handler configuration: its outbound's or its chain's tag; empty text for a null
// pointer or a configuration that holds neither.
std::string GetTag(const kivo::outbound::HandlerConfig* config);

}  // namespace quarl::util
