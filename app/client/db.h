#pragma once

// The handler store as the core's client sees it (quarlsqlite::HandlerStore): the node rows of the
// user interface's database, read from the shared file (quarlsqlite::Database) or through the
// database service (quarlsqlite::remote::Db).

#include "app/quarlsqlite/stores.h"

namespace quarl::client {

using Db = quarlsqlite::HandlerStore;

}  // namespace quarl::client
