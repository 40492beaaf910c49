/*
 * Turns a received statement parameter into the typed value it binds as: the presence of `isNull`
 * is tested first, and only then does the member that is set choose the alternative of the
 * variant.
 */
#include "ui/data/sync_pb/sql_argument.h"

namespace corvane::sync_pb {

SqlValue toObject(const kivo::SqlArgument& argument) {
  if (argument.has_isnull()) return SqlNull{};
  switch (argument.type_case()) {
    case kivo::SqlArgument::kString:
      return argument.string();
    case kivo::SqlArgument::kInt64:
      return argument.int64();
    case kivo::SqlArgument::kInt32:
      return argument.int32();
    case kivo::SqlArgument::kBool:
      return argument.bool_();
    case kivo::SqlArgument::kBytes:
      return SqlBytes{argument.bytes()};
    case kivo::SqlArgument::kDouble:
      return static_cast<double>(argument.double_());
    case kivo::SqlArgument::TYPE_NOT_SET:
      break;
  }
  return SqlNull{};
}

}  // namespace corvane::sync_pb
