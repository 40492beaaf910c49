#pragma once

// The call paths of the tunnel service, derived from the configured service name. Client and
// server derive them alike, so a name that begins with "/" chooses the whole path (and a second
// path for multi mode after "|"), and any other name becomes the service of "/<name>/Tun".

#include <string>
#include <string_view>

#include "kivo/transport/protocols/grpc/grpc.pb.h"

namespace quarl::grpctransport {

using GrpcConfig = kivo::transport::protocols::grpc::GrpcConfig;

// Percent-encodes `s` as one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay,
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string PathEscape(std::string_view s);

std::string GetServiceName(const GrpcConfig& config);
std::string GetTunStreamName(const GrpcConfig& config);
std::string GetTunMultiStreamName(const GrpcConfig& config);

// "/" + service + "/" + stream name.
std::string CallPath(std::string_view service, std::string_view stream);

}  // namespace quarl::grpctransport
