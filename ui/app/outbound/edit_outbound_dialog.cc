/*
 * Builds the row that replaces an edited one from an empty row, copying in what survives, so a
 * field added to the row is lost on edit unless it is copied here.
 */
#include "ui/app/outbound/edit_outbound_dialog.h"

namespace corvane::outbound {

database::OutboundHandler EditedNodeRow(const database::OutboundHandler& old,
                                        kivo::outbound::OutboundHandlerConfig config) {
  database::OutboundHandler row;
  row.id = old.id;
  row.selected = old.selected;
  row.subId = old.subId;
  *row.config.mutable_outbound() = std::move(config);
  // Runs after the config is set, as the new row has nothing else to take its address from.
  if (row.address() == old.address()) {
    row.ping = old.ping;
    row.speed = old.speed;
  }
  return row;
}

database::OutboundHandler EditedChainRow(const database::OutboundHandler& old,
                                         kivo::outbound::ChainHandlerConfig chain) {
  database::OutboundHandler row;
  row.id = old.id;
  row.selected = old.selected;
  *row.config.mutable_chain() = std::move(chain);
  return row;
}

}  // namespace corvane::outbound
