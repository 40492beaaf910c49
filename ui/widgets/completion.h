#pragma once

#include "ui/runtime/completion.h"

namespace corvane::widgets {
using runtime::Completion;
}  // namespace corvane::widgets
