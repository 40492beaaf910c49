#pragma once

// The SSH side of the server-management calls.

#include "common/errors/errors.h"
#include "common/sshhelper/sshhelper.h"
#include "kivo/api/api.pb.h"

#include <string>

namespace quarl::api {

// Marks an error that the caller's request caused; answered as INVALID_ARGUMENT.
struct InvalidArgumentError {};
Error InvalidArgument(std::string text);
// Marks a failure of the server's own set-up for a request; answered as INTERNAL.
struct InternalError {};
Error Internal(std::string text);
// Marks a request for what this build does not do; answered as UNIMPLEMENTED.
struct UnimplementedError {};

// The dial settings of a managed server: "host:port" (an IPv6 host in brackets), the password
// as login and sudo password, the key given or read from its file, the pinned host key.
// Errors: "failed to read private key: %w".
Result<sshhelper::DialConfig> ServerConfigToDialConfig(const kivo::api::ServerSshConfig& config);

}  // namespace quarl::api
