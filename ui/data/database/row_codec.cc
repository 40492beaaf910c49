#include "ui/data/database/row_codec.h"

#include "common/strings/strings.h"
#include "ui/data/database/field_number_json.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace corvane::database::detail {

namespace {

using quarl::Error;
using quarl::errors::New;

Error TypeError(std::string_view expected, const SqlValue& v) {
  const char* got = std::holds_alternative<Null>(v)          ? "null"
                    : std::holds_alternative<int64_t>(v)     ? "an integer"
                    : std::holds_alternative<double>(v)      ? "a real"
                    : std::holds_alternative<std::string>(v) ? "a text"
                                                             : "bytes";
  return New(fmt::format("expected {}, found {}", expected, got));
}

Error JsonTypeError(std::string_view expected, const nlohmann::ordered_json& j) {
  return New(fmt::format("expected {}, found {}", expected, j.type_name()));
}

std::string Millis(int64_t ms) { return std::to_string(ms); }

}  // namespace

quarl::Result<SqlValue> ToSql(int64_t v) { return SqlValue(v); }
quarl::Result<SqlValue> ToSql(double v) { return SqlValue(v); }
quarl::Result<SqlValue> ToSql(const std::string& v) { return SqlValue(v); }
quarl::Result<SqlValue> ToSql(bool v) { return SqlValue(int64_t{v ? 1 : 0}); }
quarl::Result<SqlValue> ToSql(const DateTime& v) {
  auto text = DateTimeToSql(v);
  if (!text) return tl::unexpected(text.error());
  return SqlValue(std::move(*text));
}
quarl::Result<SqlValue> ToSql(const Blob& v) { return SqlValue(v); }
quarl::Result<SqlValue> ToSql(const std::vector<std::string>& v) {
  return StringListConverter::ToSql(v);
}
quarl::Result<SqlValue> ToSql(AuthMethod v) { return AuthMethodIndexConverter::ToSql(v); }

Error FromSql(const SqlValue& v, int64_t* out) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    *out = *i;
    return {};
  }
  if (const auto* d = std::get_if<double>(&v)) {
    // Toward zero, within the range of the type.
    if (std::isnan(*d)) return TypeError("an integer", v);
    if (*d >= 9.2233720368547758e18) {
      *out = std::numeric_limits<int64_t>::max();
    } else if (*d <= -9.2233720368547758e18) {
      *out = std::numeric_limits<int64_t>::min();
    } else {
      *out = static_cast<int64_t>(*d);
    }
    return {};
  }
  if (const auto* t = std::get_if<std::string>(&v)) {
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(t->c_str(), &end, 10);
    if (t->empty() || end != t->c_str() + t->size() || errno == ERANGE) {
      return New(fmt::format("expected an integer, found the text {}", quarl::strings::Quote(*t)));
    }
    *out = n;
    return {};
  }
  return TypeError("an integer", v);
}

Error FromSql(const SqlValue& v, double* out) {
  if (const auto* d = std::get_if<double>(&v)) {
    *out = *d;
    return {};
  }
  if (const auto* i = std::get_if<int64_t>(&v)) {
    *out = static_cast<double>(*i);
    return {};
  }
  if (const auto* t = std::get_if<std::string>(&v)) {
    char* end = nullptr;
    const double d = std::strtod(t->c_str(), &end);
    if (t->empty() || end != t->c_str() + t->size()) {
      return New(fmt::format("expected a real, found the text {}", quarl::strings::Quote(*t)));
    }
    *out = d;
    return {};
  }
  return TypeError("a real", v);
}

Error FromSql(const SqlValue& v, std::string* out) {
  if (const auto* t = std::get_if<std::string>(&v)) {
    *out = *t;
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    *out = std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    *out = fmt::format("{}", *d);
  } else if (const auto* b = std::get_if<Blob>(&v)) {
    *out = b->bytes;
  } else {
    return TypeError("a text", v);
  }
  return {};
}

Error FromSql(const SqlValue& v, bool* out) {
  int64_t i = 0;
  if (std::holds_alternative<std::string>(v) || std::holds_alternative<Blob>(v) ||
      std::holds_alternative<Null>(v)) {
    return TypeError("a boolean", v);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    *out = *d != 0;
    return {};
  }
  FromSql(v, &i);
  *out = i != 0;
  return {};
}

Error FromSql(const SqlValue& v, DateTime* out) {
  const auto* t = std::get_if<std::string>(&v);
  if (!t) return TypeError("a date-time text", v);
  auto read = DateTimeFromSql(*t);
  if (!read) return read.error();
  *out = *read;
  return {};
}

Error FromSql(const SqlValue& v, Blob* out) {
  if (const auto* b = std::get_if<Blob>(&v)) {
    *out = *b;
  } else if (const auto* t = std::get_if<std::string>(&v)) {
    out->bytes = *t;
  } else {
    return TypeError("bytes", v);
  }
  return {};
}

Error FromSql(const SqlValue& v, std::vector<std::string>* out) {
  auto list = StringListConverter::FromSql(v);
  if (!list) return list.error();
  *out = std::move(*list);
  return {};
}

Error FromSql(const SqlValue& v, AuthMethod* out) {
  auto m = AuthMethodIndexConverter::FromSql(v);
  if (!m) return m.error();
  *out = *m;
  return {};
}

quarl::Result<SqlValue> ColumnValue(SQLite::Statement& row, std::string_view name) {
  const std::string key(name);
  int index = -1;
  try {
    index = row.getColumnIndex(key.c_str());
  } catch (const SQLite::Exception&) {
    return quarl::Err(New(fmt::format("the result has no column {}", key)));
  }
  SQLite::Column c = row.getColumn(index);
  if (c.isNull()) return SqlValue(Null{});
  if (c.isInteger()) return SqlValue(static_cast<int64_t>(c.getInt64()));
  if (c.isFloat()) return SqlValue(c.getDouble());
  if (c.isText()) return SqlValue(c.getString());
  return SqlValue(
      Blob{std::string(static_cast<const char*>(c.getBlob()), static_cast<size_t>(c.getBytes()))});
}

nlohmann::ordered_json ToJson(int64_t v, DateJson) { return v; }
nlohmann::ordered_json ToJson(double v, DateJson) { return v; }
nlohmann::ordered_json ToJson(const std::string& v, DateJson) { return v; }
nlohmann::ordered_json ToJson(bool v, DateJson) { return v; }
nlohmann::ordered_json ToJson(const DateTime& v, DateJson style) {
  if (style == DateJson::kMillis) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(v.at.time_since_epoch()).count();
  }
  auto text = DateTimeToIso(v);
  // Years past 9999 have no four-digit text; their count of milliseconds still carries them.
  if (!text) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(v.at.time_since_epoch()).count();
  }
  return *text;
}
nlohmann::ordered_json ToJson(const Blob& v, DateJson) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (unsigned char c : v.bytes) out.push_back(static_cast<int>(c));
  return out;
}
nlohmann::ordered_json ToJson(const std::vector<std::string>& v, DateJson) { return v; }
nlohmann::ordered_json ToJson(AuthMethod v, DateJson) { return static_cast<int>(v); }
nlohmann::ordered_json ToJson(const google::protobuf::Message& m, DateJson) {
  return WriteFieldNumberJson(m);
}

Error FromJson(const nlohmann::ordered_json& j, int64_t* out, DateJson) {
  if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX)) {
    *out = j.get<int64_t>();
    return {};
  }
  return JsonTypeError("an integer", j);
}

Error FromJson(const nlohmann::ordered_json& j, double* out, DateJson) {
  if (!j.is_number()) return JsonTypeError("a number", j);
  *out = j.get<double>();
  return {};
}

Error FromJson(const nlohmann::ordered_json& j, std::string* out, DateJson) {
  if (!j.is_string()) return JsonTypeError("a string", j);
  *out = j.get<std::string>();
  return {};
}

Error FromJson(const nlohmann::ordered_json& j, bool* out, DateJson) {
  if (!j.is_boolean()) return JsonTypeError("a boolean", j);
  *out = j.get<bool>();
  return {};
}

Error FromJson(const nlohmann::ordered_json& j, DateTime* out, DateJson style) {
  if (style == DateJson::kMillis && j.is_number_integer()) {
    int64_t ms = 0;
    if (Error err = FromJson(j, &ms, style)) return err;
    // Past the clock's range of about 292 years either side of 1970 the time would wrap.
    constexpr int64_t kLimit = 9'000'000'000'000;
    if (ms > kLimit || ms < -kLimit) return New(fmt::format("time {} ms out of range", Millis(ms)));
    out->at = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    out->utc = false;
    return {};
  }
  if (!j.is_string()) {
    return JsonTypeError(
        style == DateJson::kMillis ? "milliseconds or a date-time text" : "a date-time text", j);
  }
  auto t = DateTimeFromIso(j.get<std::string>());
  if (!t) return t.error();
  *out = *t;
  return {};
}

Error FromJson(const nlohmann::ordered_json& j, Blob* out, DateJson) {
  if (!j.is_array()) return JsonTypeError("an array of bytes", j);
  out->bytes.clear();
  for (const auto& e : j) {
    if (!e.is_number_integer() || e.get<int64_t>() < 0 || e.get<int64_t>() > 255) {
      return JsonTypeError("a byte value 0 to 255", e);
    }
    out->bytes.push_back(static_cast<char>(e.get<int>()));
  }
  return {};
}

Error FromJson(const nlohmann::ordered_json& j, std::vector<std::string>* out, DateJson) {
  if (!j.is_array()) return JsonTypeError("an array of strings", j);
  out->clear();
  for (const auto& e : j) {
    if (!e.is_string()) return JsonTypeError("a string in the array", e);
    out->push_back(e.get<std::string>());
  }
  return {};
}

Error FromJson(const nlohmann::ordered_json& j, AuthMethod* out, DateJson) {
  if (!j.is_number_integer()) return JsonTypeError("an AuthMethod index", j);
  auto m = AuthMethodIndexConverter::FromSql(SqlValue(j.get<int64_t>()));
  if (!m) return m.error();
  *out = *m;
  return {};
}

Error FromJson(const nlohmann::ordered_json& j, google::protobuf::Message* out, DateJson) {
  if (!j.is_string()) return JsonTypeError("a string of field-number JSON", j);
  auto r = ReadFieldNumberJson(j.get_ref<const std::string&>(), out);
  if (!r) return r.error();
  return {};
}

std::string ToText(int64_t v) { return std::to_string(v); }
std::string ToText(double v) {
  // Integral reals keep their ".0" so that a real never reads like an integer.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}
std::string ToText(const std::string& v) { return v; }
std::string ToText(bool v) { return v ? "true" : "false"; }
std::string ToText(const DateTime& v) {
  auto text = DateTimeToSql(v);
  if (text) return *text;
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(v.at.time_since_epoch()).count());
}
std::string ToText(const Blob& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(v.bytes[i]));
  }
  return out + "]";
}
std::string ToText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out + "]";
}
std::string ToText(AuthMethod v) {
  return v == AuthMethod::kPassword ? "AuthMethod.password" : "AuthMethod.sshKey";
}
std::string ToText(const google::protobuf::Message& m) { return WriteFieldNumberJson(m); }

bool SameMessage(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

size_t HashOf(const google::protobuf::Message& m) {
  // Field-number JSON writes fields in number order and maps in key order: equal messages give
  // equal texts.
  return std::hash<std::string>{}(WriteFieldNumberJson(m));
}
size_t HashOf(const DateTime& t) {
  return std::hash<int64_t>{}(t.at.time_since_epoch().count()) * 2 + (t.utc ? 1 : 0);
}
size_t HashOf(const Blob& b) { return std::hash<std::string>{}(b.bytes); }
size_t HashOf(const std::vector<std::string>& v) {
  size_t h = v.size();
  for (const auto& s : v) h = h * 31 + std::hash<std::string>{}(s);
  return h;
}
size_t HashOf(AuthMethod v) { return static_cast<size_t>(v); }

Error FieldError(std::string_view class_name, std::string_view field, const Error& cause) {
  return quarl::errors::Wrap("{}.{}: {}", class_name, field, cause);
}

Error JsonKeyError(std::string_view key, const Error& cause) {
  return quarl::errors::Wrap("JSON key \"{}\": {}", key, cause);
}

Error MissingJsonKey(std::string_view key) {
  return New(fmt::format("JSON key \"{}\" is missing or null", key));
}

Error NotAnObject(std::string_view class_name) {
  return New(fmt::format("the JSON form of {} must be an object", class_name));
}

std::string JoinTexts(std::string_view class_name, const std::vector<std::string>& parts) {
  std::string out(class_name);
  out += "(";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out + ")";
}

}  // namespace corvane::database::detail
