#pragma once

// The transport settings of an inbound or outbound, from the schema into the dialer factory's
// in-memory form.

#include <memory>

#include <google/protobuf/message.h>

#include "common/errors/errors.h"
#include "kivo/transport/transport.pb.h"
#include "transport/dialer_factory.h"

namespace quarl::i {
class ECHResolver;
}  // namespace quarl::i

namespace quarl::create {

// The protocol settings: the chosen member of the `protocol` choice, else the message packed in
// `transport_protocol`, else null. Only a packed message that cannot be decoded (a name no schema
// message has, bad bytes) is an error: a transport that the configuration names but the core cannot
// read must not quietly become raw TCP.
Result<std::shared_ptr<google::protobuf::Message>> TransportProtocolConfig(
    const kivo::transport::TransportConfig& config);

// The security settings, the same way from the `security` choice and `security_protocol`.
Result<std::shared_ptr<google::protobuf::Message>> TransportSecurityConfig(
    const kivo::transport::TransportConfig& config);

// A new in-memory transport. Without a configuration: raw TCP with empty settings, an all-zero
// socket setting and no security. The socket setting is never null, its byte counters and
// device name stay empty, and the domain strategy stays at its zero value. Fails only where the
// two functions above do.
Result<std::shared_ptr<transport::Config>> TransportConfigToMemoryConfig(
    const kivo::transport::TransportConfig* config, std::shared_ptr<i::ECHResolver> dns_server);

}  // namespace quarl::create
