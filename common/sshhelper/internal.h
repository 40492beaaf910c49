#pragma once

// Shared by the files of this package only.

#include "common/errors/errors.h"

namespace quarl::sshhelper {

// "ssh: blocking call on a core loop" on a thread that runs one of a core's loops, else none.
Error RefuseOnLoop();

}  // namespace quarl::sshhelper
