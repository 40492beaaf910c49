#pragma once

// What saving an edited node keeps of the old row. Both node editors (the dialog on wide windows
// and the full page on narrow ones) use this one rule: the row keeps its id, selection and
// subscription; it keeps its latency and speed only while its server address is unchanged; every
// other test result is cleared.

#include "ui/data/database/outbound_handler.h"

namespace corvane::outbound {

database::OutboundHandler EditedNodeRow(const database::OutboundHandler& old,
                                        kivo::outbound::OutboundHandlerConfig config);

// An edited chain is a new chain to test: only its id and selection stay; every result, the
// country and the subscription are cleared.
database::OutboundHandler EditedChainRow(const database::OutboundHandler& old,
                                         kivo::outbound::ChainHandlerConfig chain);

}  // namespace corvane::outbound
