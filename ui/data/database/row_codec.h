#pragma once

// The machinery shared by the row classes and companions of the UI database: a companion entry
// (`Value<T>`: absent, or present with a value that may be null for a nullable column), and the
// forms of one field value (its stored SQL value, its JSON value, its text), chosen by the field's
// C++ type. A row class or companion lists its fields once (`Fields()`, a tuple of descriptors) and
// the templates below walk that list; the classes themselves are generated from schema.txt and
// rows.txt (gen_rows.py), except the few written by hand.
//
// Field types: int64_t, double, std::string (text), bool, DateTime, Blob (bytes), the schema
// messages, std::vector<std::string> (a string list), AuthMethod, and std::optional of each for a
// nullable column.

#include "common/errors/errors.h"
#include "ui/data/database/converters.h"
#include "ui/data/database/date_time.h"
#include "ui/data/database/schema.h"
#include "ui/data/database/values.h"

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace SQLite {
class Statement;
}  // namespace SQLite

namespace corvane::database {

// One entry of a companion: absent, or present with a value. For a nullable column T is
// std::optional<U>, and a present std::nullopt writes NULL.
template <class T>
class Value {
 public:
  Value() = default;
  Value(T v) : value_(std::move(v)), present_(true) {}  // NOLINT: a value is present
  template <class U>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::decay_t<U>, Value>)Value(U&& v)
      : value_(std::forward<U>(v)), present_(true) {}  // NOLINT
  static Value absent() { return Value(); }

  bool present() const { return present_; }
  const T& value() const { return value_; }

 private:
  T value_{};
  bool present_ = false;
};

// How a row class writes its date-times in JSON: the generated records as milliseconds since the
// epoch (reading either milliseconds or a date-time text), the hand-written ones and the domain,
// IP and app set records as ISO 8601 text (reading text only).
enum class DateJson { kMillis, kIso };

// Field flags.
inline constexpr unsigned kKeepNull = 1;     // toCompanion writes a present NULL, never absent
inline constexpr unsigned kOmitNull = 2;     // toJson leaves the key out while the value is null
inline constexpr unsigned kEmptyIfNull = 4;  // fromJson gives the empty value for a missing key

template <class R, class T>
struct Field {
  std::string_view name;    // field name and JSON key
  std::string_view column;  // SQL column
  T R::*member;
  unsigned flags = 0;
};

template <class R, class T>
struct CompanionField {
  std::string_view name;
  std::string_view column;
  Value<T> R::*member;
};

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class U>
inline constexpr bool kIsOptional<std::optional<U>> = true;

template <class T>
concept Message = std::is_base_of_v<google::protobuf::Message, T>;

// Stored SQL value of one field.
quarl::Result<SqlValue> ToSql(int64_t v);
quarl::Result<SqlValue> ToSql(double v);
quarl::Result<SqlValue> ToSql(const std::string& v);
quarl::Result<SqlValue> ToSql(bool v);
quarl::Result<SqlValue> ToSql(const DateTime& v);
quarl::Result<SqlValue> ToSql(const Blob& v);
quarl::Result<SqlValue> ToSql(const std::vector<std::string>& v);
quarl::Result<SqlValue> ToSql(AuthMethod v);
template <Message M>
quarl::Result<SqlValue> ToSql(const M& m) {
  return MessageConverter<M>::ToSql(m);
}
template <class T>
quarl::Result<SqlValue> ToSql(const std::optional<T>& v) {
  if (!v) return SqlValue(Null{});
  return ToSql(*v);
}

// Reads a stored value by the storage rules of its kind (an integer column also takes a real,
// truncated, and a text of digits; a text column any value in its text form; ...). NULL fails
// every field but an optional one.
quarl::Error FromSql(const SqlValue& v, int64_t* out);
quarl::Error FromSql(const SqlValue& v, double* out);
quarl::Error FromSql(const SqlValue& v, std::string* out);
quarl::Error FromSql(const SqlValue& v, bool* out);
quarl::Error FromSql(const SqlValue& v, DateTime* out);
quarl::Error FromSql(const SqlValue& v, Blob* out);
quarl::Error FromSql(const SqlValue& v, std::vector<std::string>* out);
quarl::Error FromSql(const SqlValue& v, AuthMethod* out);
template <Message M>
quarl::Error FromSql(const SqlValue& v, M* out) {
  auto m = MessageConverter<M>::FromSql(v);
  if (!m) return m.error();
  *out = std::move(*m);
  return {};
}
template <class T>
quarl::Error FromSql(const SqlValue& v, std::optional<T>* out) {
  if (std::holds_alternative<Null>(v)) {
    out->reset();
    return {};
  }
  T inner{};
  if (quarl::Error err = FromSql(v, &inner)) return err;
  *out = std::move(inner);
  return {};
}

// The value of the result column `name` of the statement's current row; fails when the statement
// has no such column.
quarl::Result<SqlValue> ColumnValue(SQLite::Statement& row, std::string_view name);

nlohmann::ordered_json ToJson(int64_t v, DateJson);
nlohmann::ordered_json ToJson(double v, DateJson);
nlohmann::ordered_json ToJson(const std::string& v, DateJson);
nlohmann::ordered_json ToJson(bool v, DateJson);
nlohmann::ordered_json ToJson(const DateTime& v, DateJson style);
nlohmann::ordered_json ToJson(const Blob& v, DateJson);
nlohmann::ordered_json ToJson(const std::vector<std::string>& v, DateJson);
nlohmann::ordered_json ToJson(AuthMethod v, DateJson);
nlohmann::ordered_json ToJson(const google::protobuf::Message& m, DateJson);
template <class T>
nlohmann::ordered_json ToJson(const std::optional<T>& v, DateJson style) {
  if (!v) return nullptr;
  return ToJson(*v, style);
}

// Reads a JSON value of the field's type; the error names what was expected. Null and a missing
// key are handled by the caller.
quarl::Error FromJson(const nlohmann::ordered_json& j, int64_t* out, DateJson);
quarl::Error FromJson(const nlohmann::ordered_json& j, double* out, DateJson);
quarl::Error FromJson(const nlohmann::ordered_json& j, std::string* out, DateJson);
quarl::Error FromJson(const nlohmann::ordered_json& j, bool* out, DateJson);
quarl::Error FromJson(const nlohmann::ordered_json& j, DateTime* out, DateJson style);
quarl::Error FromJson(const nlohmann::ordered_json& j, Blob* out, DateJson);
quarl::Error FromJson(const nlohmann::ordered_json& j, std::vector<std::string>* out, DateJson);
quarl::Error FromJson(const nlohmann::ordered_json& j, AuthMethod* out, DateJson);
quarl::Error FromJson(const nlohmann::ordered_json& j, google::protobuf::Message* out, DateJson);

std::string ToText(int64_t v);
std::string ToText(double v);
std::string ToText(const std::string& v);
std::string ToText(bool v);
std::string ToText(const DateTime& v);
std::string ToText(const Blob& v);
std::string ToText(const std::vector<std::string>& v);
std::string ToText(AuthMethod v);
std::string ToText(const google::protobuf::Message& m);
template <class T>
std::string ToText(const std::optional<T>& v) {
  if (!v) return "null";
  return ToText(*v);
}

bool SameMessage(const google::protobuf::Message& a, const google::protobuf::Message& b);
template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (Message<T>) {
    return SameMessage(a, b);
  } else if constexpr (kIsOptional<T>) {
    if (a.has_value() != b.has_value()) return false;
    return !a || Same(*a, *b);
  } else {
    return a == b;
  }
}

size_t HashOf(const google::protobuf::Message& m);
size_t HashOf(const DateTime& t);
size_t HashOf(const Blob& b);
size_t HashOf(const std::vector<std::string>& v);
size_t HashOf(AuthMethod v);
template <class T>
requires std::is_arithmetic_v<T> || std::is_same_v<T, std::string> size_t HashOf(const T& v) {
  return std::hash<T>{}(v);
}
template <class T>
size_t HashOf(const std::optional<T>& v) {
  return v ? HashOf(*v) * 31 + 1 : 0;
}

quarl::Error FieldError(std::string_view class_name, std::string_view field,
                        const quarl::Error& cause);
quarl::Error JsonKeyError(std::string_view key, const quarl::Error& cause);
quarl::Error MissingJsonKey(std::string_view key);
quarl::Error NotAnObject(std::string_view class_name);
std::string JoinTexts(std::string_view class_name, const std::vector<std::string>& parts);

template <class Tuple, class Fn>
void ForEach(const Tuple& t, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, t);
}

// The row's column-value map: every field under its column; a null field is left out while
// `null_to_absent` is set and written as NULL otherwise.
template <class R>
quarl::Result<ValueSet> RowColumns(const R& row, bool null_to_absent) {
  ValueSet out;
  quarl::Error error;
  ForEach(R::Fields(), [&](const auto& f) {
    if (error) return;
    const auto& v = row.*(f.member);
    if constexpr (kIsOptional<std::decay_t<decltype(v)>>) {
      if (!v && null_to_absent) return;
    }
    auto sql = ToSql(v);
    if (!sql) {
      error = sql.error();
      return;
    }
    out.Set(std::string(f.column), std::move(*sql));
  });
  if (error) return tl::unexpected(error);
  return out;
}

// Reads a row record from the current row of `row`; each column is looked up by its name, after
// `prefix` and "." when given.
template <class R>
quarl::Result<R> MapRow(SQLite::Statement& row, std::string_view prefix) {
  R out{};
  quarl::Error error;
  ForEach(R::Fields(), [&](const auto& f) {
    if (error) return;
    std::string name =
        prefix.empty() ? std::string(f.column) : std::string(prefix) + "." + std::string(f.column);
    auto v = ColumnValue(row, name);
    if (!v) {
      error = v.error();
      return;
    }
    if (quarl::Error err = FromSql(*v, &(out.*(f.member)))) {
      error = FieldError(R::kClassName, f.name, err);
    }
  });
  if (error) return tl::unexpected(error);
  return out;
}

template <class R>
nlohmann::ordered_json RowToJson(const R& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  ForEach(R::JsonFields(), [&](const auto& f) {
    const auto& v = row.*(f.member);
    if constexpr (kIsOptional<std::decay_t<decltype(v)>>) {
      if (!v && (f.flags & kOmitNull)) return;
    }
    out[std::string(f.name)] = ToJson(v, R::kDateJson);
  });
  return out;
}

// A missing or null key gives none for an optional field and the empty value for a field marked
// kEmptyIfNull; any other field needs its key. A value of another type fails the whole reading.
template <class R>
quarl::Result<R> RowFromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return tl::unexpected(NotAnObject(R::kClassName));
  R out{};
  quarl::Error error;
  ForEach(R::JsonFields(), [&](const auto& f) {
    if (error) return;
    auto& target = out.*(f.member);
    using T = std::decay_t<decltype(target)>;
    auto it = j.find(std::string(f.name));
    if (it == j.end() || it->is_null()) {
      if constexpr (kIsOptional<T>) {
        target.reset();
      } else if (f.flags & kEmptyIfNull) {
        target = T{};
      } else {
        error = MissingJsonKey(f.name);
      }
      return;
    }
    quarl::Error err;
    if constexpr (kIsOptional<T>) {
      typename T::value_type inner{};
      err = FromJson(*it, &inner, R::kDateJson);
      if (!err) target = std::move(inner);
    } else {
      err = FromJson(*it, &target, R::kDateJson);
    }
    if (err) error = JsonKeyError(f.name, err);
  });
  if (error) return tl::unexpected(error);
  return out;
}

template <class R>
std::string RowText(const R& row) {
  std::vector<std::string> parts;
  ForEach(R::Fields(), [&](const auto& f) {
    parts.push_back(std::string(f.name) + ": " + ToText(row.*(f.member)));
  });
  return JoinTexts(R::kClassName, parts);
}

template <class R>
bool RowEquals(const R& a, const R& b) {
  bool same = true;
  ForEach(R::Fields(), [&](const auto& f) { same = same && Same(a.*(f.member), b.*(f.member)); });
  return same;
}

template <class R>
size_t RowHash(const R& row) {
  size_t h = 17;
  ForEach(R::Fields(), [&](const auto& f) { h = h * 31 + HashOf(row.*(f.member)); });
  return h;
}

// The companion's column-value map: its present entries, `rowid` under "rowid".
template <class C>
quarl::Result<ValueSet> CompanionColumns(const C& c) {
  ValueSet out;
  quarl::Error error;
  ForEach(C::Fields(), [&](const auto& f) {
    if (error) return;
    const auto& entry = c.*(f.member);
    if (!entry.present()) return;
    auto sql = ToSql(entry.value());
    if (!sql) {
      error = sql.error();
      return;
    }
    out.Set(std::string(f.column), std::move(*sql));
  });
  if (error) return tl::unexpected(error);
  return out;
}

template <class C>
std::string CompanionToText(const C& c) {
  std::vector<std::string> parts;
  ForEach(C::Fields(), [&](const auto& f) {
    const auto& entry = c.*(f.member);
    parts.push_back(std::string(f.name) + ": " +
                    (entry.present() ? "Value(" + ToText(entry.value()) + ")" : "absent"));
  });
  return JoinTexts(C::kClassName, parts);
}

// `base` with every entry that `changes` holds replaced.
template <class C>
C CompanionCopyWith(const C& base, const C& changes) {
  C out = base;
  ForEach(C::Fields(), [&](const auto& f) {
    if ((changes.*(f.member)).present()) out.*(f.member) = changes.*(f.member);
  });
  return out;
}

}  // namespace detail

// Reads and writes of whole row classes and companions, checked against their table.
template <class C>
quarl::Result<int64_t> InsertCompanion(SQLite::Database& c, const C& companion,
                                       InsertMode mode = InsertMode::kInsert) {
  auto values = companion.toColumns();
  if (!values) return tl::unexpected(values.error());
  return Insert(c, C::table(), std::move(*values), mode);
}

}  // namespace corvane::database
