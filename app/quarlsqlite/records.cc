/*
 * Decodes a node's stored configuration on each call, either to read its display name or to hand
 * out a separate copy tagged with the node's id.
 */
#include "app/quarlsqlite/records.h"

#include "kivo/outbound/outbound.pb.h"

namespace quarl::quarlsqlite {

std::string OutboundHandler::GetTag() const {
  kivo::outbound::HandlerConfig c;
  if (!c.ParseFromString(Config)) return {};
  if (c.has_outbound()) return c.outbound().tag();
  if (c.has_chain()) return c.chain().tag();
  return {};
}

std::unique_ptr<kivo::outbound::HandlerConfig> OutboundHandler::ToConfig() const {
  auto c = std::make_unique<kivo::outbound::HandlerConfig>();
  if (!c->ParseFromString(Config)) return nullptr;
  if (c->has_outbound()) {
    // A row with ID 7 stored as "Tokyo 1" comes out tagged "7".
    c->mutable_outbound()->set_tag(std::to_string(ID));
  } else if (c->has_chain()) {
    c->mutable_chain()->set_tag(std::to_string(ID));
  }
  return c;
}

}  // namespace quarl::quarlsqlite
