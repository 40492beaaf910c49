#pragma once

// The user's node rows as selectors read them: one row of `outbound_handlers` per node, from the
// handler store (the file shared with the user interface, or the database service) or the
// in-memory store.
//
// A row's `Config` holds the node's stored HandlerConfig, which may carry passwords: it is never
// logged; logs name a node by its id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/quarlsqlite/records.h"
#include "app/quarlsqlite/stores.h"
#include "common/errors/errors.h"

namespace quarl::dbfilter {

// The rows are the handler store's records.
using quarlsqlite::kPingMaxAge;
using quarlsqlite::kSpeedMaxAge;
using quarlsqlite::kSupport6MaxAge;
using OutboundHandler = quarlsqlite::OutboundHandler;

// A source of rows (the store's interface, beside its records).
using Db = quarlsqlite::HandlerRows;
using DbPtr = std::shared_ptr<Db>;

}  // namespace quarl::dbfilter
