#pragma once

// The value a received statement parameter (`kivo::SqlArgument`, kivo/sync/sync.proto) binds to.

#include "kivo/sync/sync.pb.h"

#include <cstdint>
#include <string>
#include <variant>

namespace corvane::sync_pb {

struct SqlNull {
  friend bool operator==(SqlNull, SqlNull) { return true; }
};
// A blob, kept apart from text so that it binds as one.
struct SqlBytes {
  std::string data;
  friend bool operator==(const SqlBytes&, const SqlBytes&) = default;
};
using SqlValue = std::variant<SqlNull, std::string, int64_t, int32_t, bool, SqlBytes, double>;

// NULL when `isNull` is on the wire (whatever it holds and whatever member is set) or when no
// member is set; otherwise the member's value, the 32-bit `double` widened to 64 bits.
SqlValue toObject(const kivo::SqlArgument& argument);

}  // namespace corvane::sync_pb
