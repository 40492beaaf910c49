#pragma once

// A proxy user as inbounds and outbounds know it: the id the router matches, the secret the
// protocol checks, and one byte counter shared by every session of the user.

#include "i/user.h"

namespace quarl::user {

using User = i::ConfiguredUser;

}  // namespace quarl::user
