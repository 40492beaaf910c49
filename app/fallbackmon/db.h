#pragma once

// The handler store's side of the fallback monitor (quarlsqlite::GeoDomainStore).

#include "app/quarlsqlite/stores.h"

namespace quarl::fallbackmon {

using Db = quarlsqlite::GeoDomainStore;

}  // namespace quarl::fallbackmon
