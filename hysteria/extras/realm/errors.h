#pragma once

// The error kinds of the realm code. Every error made here is of one kind, and its text starts
// with the kind's text ("invalid realm address: realm id is required"), so that callers test the
// kind and users read one line.

#include <string>

#include "common/errors/errors.h"

namespace quarl::realm {

extern const errors::Kind AddrError;          // "invalid realm address"
extern const errors::Kind AddrSchemeError;    // "invalid realm address scheme"
extern const errors::Kind ClientConfigError;  // "invalid realm client config"
extern const errors::Kind PunchPacketError;   // "invalid punch packet"
extern const errors::Kind PunchAttemptError;  // "invalid punch attempt"
extern const errors::Kind PunchConfigError;   // "invalid punch config"
extern const errors::Kind PunchTimedOut;      // "punch timed out"
extern const errors::Kind StunError;          // "invalid STUN config"
extern const errors::Kind PortMapError;       // "invalid port mapping config"

// An error of `kind` reading "<kind>: <detail>", or the kind's bare text when `detail` is empty.
Error KindError(const errors::Kind& kind, std::string detail = {});

}  // namespace quarl::realm
