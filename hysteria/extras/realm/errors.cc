#include "hysteria/extras/realm/errors.h"

#include <fmt/format.h>

namespace quarl::realm {

const errors::Kind AddrError("invalid realm address");
const errors::Kind AddrSchemeError("invalid realm address scheme");
const errors::Kind ClientConfigError("invalid realm client config");
const errors::Kind PunchPacketError("invalid punch packet");
const errors::Kind PunchAttemptError("invalid punch attempt");
const errors::Kind PunchConfigError("invalid punch config");
const errors::Kind PunchTimedOut("punch timed out");
const errors::Kind StunError("invalid STUN config");
const errors::Kind PortMapError("invalid port mapping config");

Error KindError(const errors::Kind& kind, std::string detail) {
  if (detail.empty()) return kind.Wrap(errors::New(kind.Name()));
  return kind.Wrap(errors::New(fmt::format("{}: {}", kind.Name(), detail)));
}

}  // namespace quarl::realm
