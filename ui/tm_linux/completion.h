#pragma once

#include "ui/runtime/completion.h"

namespace corvane::tm_linux {
using runtime::Completion;
using runtime::SharedCompletion;
}  // namespace corvane::tm_linux
