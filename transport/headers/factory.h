#pragma once

// Camouflage objects from their configuration messages, through the creator registry: each
// header package registers the creator of its message once, from the explicit list in
// factory.cc, the first time either factory runs.

#include <google/protobuf/message.h>

#include <memory>

#include "common/errors/errors.h"
#include "transport/headers/header.h"

namespace quarl::headers {

// The registry's error unchanged for a message without a creator; "not a ConnectionAuthenticator"
// when the created object is of another kind.
Result<std::shared_ptr<ConnectionAuthenticator>> CreateConnectionAuthenticator(
    const google::protobuf::Message& config);
// The same for packet headers: "not a packet header".
Result<std::shared_ptr<PacketHeader>> CreatePacketHeader(const google::protobuf::Message& config);

// Registers the creators of every header package (once; later calls do nothing).
void RegisterCreators();

}  // namespace quarl::headers
