/*
 * Converts protobuf messages to and from JSON keyed by field number, using reflection so that one
 * implementation serves every message type. Writing walks the set fields in number order and
 * merges in the keys held aside from an earlier read. Reading checks the nesting depth, parses the
 * text, then fills the message field by field, collecting unknown numeric keys on the way.
 * WriteMessage with WriteValue, and ReadMessage with ReadValue, are mutually recursive pairs that
 * pass down the part of HeldAsideKeys belonging to the nested message. The two directions share
 * the Base64 alphabet and the key order of KeyLess.
 */
#include "ui/data/database/field_number_json.h"

#include "common/strings/strings.h"
#include "ui/data/database/converters.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::database {
namespace {

namespace pb = google::protobuf;
using Json = nlohmann::ordered_json;

// A character's position is its six-bit value, and FromBase64 looks positions up in the same
// table, so the order matters to both directions.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns three bytes into four characters and pads the last group. The bytes 0a 00 00 00 give
// "CgAA" for the first three and "AA==" for the one left over.
std::string Base64(std::string_view in) {
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters, the exact final size.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended where char is signed,
    // which would push v >> 18 past the end of the table.
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], kBase64[v & 63]};
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
  }
  return out;
}

// Standard alphabet; the padding may be left out, but nothing else is accepted.
bool FromBase64(std::string_view in, std::string& out) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // Full groups leave 0, 2 or 3 characters over. A single one carries only six bits, too few for a
  // byte.
  if (in.size() % 4 == 1) return false;
  // acc is never masked: older bits simply shift out of the top of the unsigned value, and at most
  // 12 pending bits matter at a time.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // The search covers 64 characters, leaving out the terminating NUL, so a NUL in the input is
    // refused. So is a '=' that stands before other characters.
    const char* p = std::char_traits<char>::find(kBase64, 64, c);
    if (p == nullptr) return false;
    acc = (acc << 6) | uint32_t(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  // Two or four bits can remain here, the filler of a last group of three or two characters; they
  // are dropped.
  return true;
}

std::string Quote(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The nonfinite values have no JSON number form and so become the quoted words that ReadValue
// recognises.
std::string Real(double v, bool is_float) {
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  // -0 keeps its sign through a fraction; "-0" would read back as the integer 0.
  if (v == 0 && std::signbit(v)) return "-0.0";
  // Below 1e21 a whole number is written out in digits, so 2.0 gives 2; from 1e21 on the shortest
  // form is used, giving 1e+21.
  if (v == std::trunc(v) && std::fabs(v) < 1e21) return fmt::format("{:.0f}", v);
  // A float arrives here widened to double, and 0.1f would then print as 0.10000000149011612.
  // Narrowing it again restores the shortest text, 0.1.
  return is_float ? fmt::format("{}", static_cast<float>(v)) : fmt::format("{}", v);
}

// Orders decimal key texts by the numbers they name.
bool KeyLess(std::string_view a, std::string_view b) {
  // Leaves at least one digit, so "00" becomes "0" and not an empty text.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros, the shorter text is the smaller number, and equal lengths compare digit
  // by digit. No conversion is made, so keys too long for an integer type still sort: "9" before
  // "30" before a twenty-digit key.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

void WriteMessage(const pb::Message& m, const HeldAsideKeys* aside, std::string& out);

// Appends one value. index counts only for repeated fields, and nested only for messages, where it
// holds the unknown keys of that submessage.
void WriteValue(const pb::Message& m, const pb::FieldDescriptor* f, int index,
                const HeldAsideKeys* nested, std::string& out) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      out += '"' + std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)) + '"';
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      out +=
          '"' + std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)) + '"';
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      out += Real(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), false);
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      out += Real(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), true);
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // The raw number is used, so an enum value without a name in this schema is still written.
      out += std::to_string(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // The reflection call may return a reference into scratch, so scratch has to live as long as
      // s does.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      out += f->type() == pb::FieldDescriptor::TYPE_BYTES ? '"' + Base64(s) + '"' : Quote(s);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      WriteMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), nested, out);
      break;
  }
}

// Map entries in key order: the map's own order changes from run to run.
std::vector<int> MapOrder(const pb::Message& m, const pb::FieldDescriptor* f) {
  // Reflection presents a map as repeated entry messages. The result lists entry indexes in the
  // order to write them and leaves the message itself untouched.
  const pb::Reflection* r = m.GetReflection();
  std::vector<int> order(r->FieldSize(m, f));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  const pb::FieldDescriptor* key = f->message_type()->map_key();
  auto less = [&](int a, int b) {
    const pb::Message& ea = r->GetRepeatedMessage(m, f, a);
    const pb::Message& eb = r->GetRepeatedMessage(m, f, b);
    const pb::Reflection* er = ea.GetReflection();
    // Number keys are compared as numbers, since as text 10 would come before 9. Protobuf allows
    // only integer, bool and string map keys, so the default branch handles strings, in byte
    // order.
    switch (key->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        return er->GetInt32(ea, key) < er->GetInt32(eb, key);
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        return er->GetUInt32(ea, key) < er->GetUInt32(eb, key);
      case pb::FieldDescriptor::CPPTYPE_INT64:
        return er->GetInt64(ea, key) < er->GetInt64(eb, key);
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        return er->GetUInt64(ea, key) < er->GetUInt64(eb, key);
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        return er->GetBool(ea, key) < er->GetBool(eb, key);
      default:
        return er->GetString(ea, key) < er->GetString(eb, key);
    }
  };
  std::stable_sort(order.begin(), order.end(), less);
  return order;
}

// Null means that nothing was held aside at that place. It is passed on unchanged, so the whole
// subtree is then written from its fields alone.
const HeldAsideKeys* Nested(const HeldAsideKeys* aside, int number, int index) {
  if (aside == nullptr) return nullptr;
  auto it = aside->nested.find({number, index});
  return it == aside->nested.end() ? nullptr : &it->second;
}

void WriteMessage(const pb::Message& m, const HeldAsideKeys* aside, std::string& out) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields returns only fields that are set, sorted by number. The merge with the held keys
  // below relies on that order.
  r->ListFields(m, &fields);
  std::vector<std::pair<std::string, std::string>> held;
  if (aside != nullptr) held = aside->keys;
  // Sorts a copy, because the caller's keys are const and need not be in order.
  std::stable_sort(held.begin(), held.end(),
                   [](const auto& a, const auto& b) { return KeyLess(a.first, b.first); });
  out += '{';
  bool first = true;
  size_t h = 0;
  // The key goes out without escaping, which relies on it being plain digits; ReadMessage holds
  // aside only such keys.
  auto put_key = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
  };
  for (const pb::FieldDescriptor* f : fields) {
    // Reading finds fields through FindFieldByNumber, which does not return extensions, so they
    // are left out here as well.
    if (f->is_extension()) continue;
    const std::string number = std::to_string(f->number());
    // Writes the held keys that sort before this field. With fields 1 and 3 set and key 2 held
    // aside, the output runs 1, 2, 3.
    for (; h < held.size() && KeyLess(held[h].first, number); ++h) {
      put_key(held[h].first);
      out += held[h].second;
    }
    put_key(number);
    if (!f->is_repeated()) {
      WriteValue(m, f, 0, Nested(aside, f->number(), 0), out);
      continue;
    }
    std::vector<int> order;
    if (f->is_map()) {
      order = MapOrder(m, f);
    } else {
      order.resize(r->FieldSize(m, f));
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    }
    out += '[';
    for (size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out += ',';
      // order[i] selects the element, while i is its position in the written array. The held keys
      // are filed under the array position, so the two must not be swapped.
      WriteValue(m, f, order[i], Nested(aside, f->number(), static_cast<int>(i)), out);
    }
    out += ']';
  }
  // Whatever is left sorts after the last set field, or the message has no set fields at all.
  for (; h < held.size(); ++h) {
    put_key(held[h].first);
    out += held[h].second;
  }
  out += '}';
}

quarl::Error Bad(const pb::FieldDescriptor* f, std::string_view what) {
  return quarl::errors::New(fmt::format("field-number JSON: field {} of {}: {}", f->number(),
                                        f->containing_type()->full_name(), what));
}

// Accepts an integer, a float with no fraction such as 7.0, or a string holding an integer. out is
// written only on success, and a value outside T's range fails instead of being cut down.
template <class T>
bool Integer(const Json& v, T& out) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // is_number_integer is also true for unsigned values, so these need their own branch first:
    // read as int64_t, 18446744073709551615 would turn into -1.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(u);
      return true;
    }
    const int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast, which would otherwise turn -1 into a huge number.
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return false;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // long double holds every 64-bit bound exactly; NaN fails both comparisons.
    if (d != std::trunc(d) || !(d >= static_cast<long double>(std::numeric_limits<T>::min()) &&
                                d <= static_cast<long double>(std::numeric_limits<T>::max()))) {
      return false;
    }
    out = static_cast<T>(d);
    return true;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return false;
    // Parsing the string as JSON keeps all 64 bits exact and refuses "1.5", "007" and words. A
    // string inside the string is refused as well, so the recursion below goes one level deep at
    // most.
    Json parsed = Json::parse(s, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_number_integer() || parsed.is_number_unsigned())) {
      return false;
    }
    return Integer(parsed, out);
  }
  return false;
}

quarl::Result<void> ReadMessage(const Json& doc, pb::Message* m, HeldAsideKeys* aside);

// Stores one JSON value in the field: repeated fields get a new element, singular ones are
// overwritten. A value of the wrong kind returns an error naming the field.
quarl::Result<void> ReadValue(const Json& v, pb::Message* m, const pb::FieldDescriptor* f,
                              HeldAsideKeys* nested) {
  const pb::Reflection* r = m->GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
#define KIVO_INTEGER(CPP, T, Setter)                                                 \
  case pb::FieldDescriptor::CPP: {                                                   \
    T x{};                                                                           \
    if (!Integer(v, x)) return tl::unexpected(Bad(f, "not an integer of its size")); \
    if (rep) {                                                                       \
      r->Add##Setter(m, f, x);                                                       \
    } else {                                                                         \
      r->Set##Setter(m, f, x);                                                       \
    }                                                                                \
    return {};                                                                       \
  }
    // T sets the range that Integer enforces, so 4294967296 fails for a uint32 field. Enums go
    // through as int32 numbers, hence an enum name is an error.
    KIVO_INTEGER(CPPTYPE_INT32, int32_t, Int32)
    KIVO_INTEGER(CPPTYPE_UINT32, uint32_t, UInt32)
    KIVO_INTEGER(CPPTYPE_INT64, int64_t, Int64)
    KIVO_INTEGER(CPPTYPE_UINT64, uint64_t, UInt64)
    KIVO_INTEGER(CPPTYPE_ENUM, int32_t, EnumValue)
#undef KIVO_INTEGER
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      double d = 0;
      if (v.is_number()) {
        d = v.get<double>();
      } else if (v == "NaN") {
        d = std::numeric_limits<double>::quiet_NaN();
      } else if (v == "Infinity") {
        d = std::numeric_limits<double>::infinity();
      } else if (v == "-Infinity") {
        d = -std::numeric_limits<double>::infinity();
      } else {
        return tl::unexpected(Bad(f, "not a number"));
      }
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT) {
        // A double beyond float's range becomes an infinity, as the conversion in IEEE terms would;
        // C++ leaves that conversion undefined.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
          d = std::copysign(std::numeric_limits<double>::infinity(), d);
        }
        if (rep) {
          r->AddFloat(m, f, static_cast<float>(d));
        } else {
          r->SetFloat(m, f, static_cast<float>(d));
        }
      } else if (rep) {
        r->AddDouble(m, f, d);
      } else {
        r->SetDouble(m, f, d);
      }
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_boolean()) return tl::unexpected(Bad(f, "not a boolean"));
      if (rep) {
        r->AddBool(m, f, v.get<bool>());
      } else {
        r->SetBool(m, f, v.get<bool>());
      }
      return {};
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return tl::unexpected(Bad(f, "not a string"));
      std::string s = v.get<std::string>();
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        // FromBase64 appends to its output while still reading its input, so it needs a buffer
        // separate from s.
        std::string bytes;
        if (!FromBase64(s, bytes)) return tl::unexpected(Bad(f, "not Base64"));
        s = std::move(bytes);
      }
      if (rep) {
        r->AddString(m, f, std::move(s));
      } else {
        r->SetString(m, f, std::move(s));
      }
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      // Checked before the submessage is created, so a wrong value does not leave an empty element
      // behind. An empty object does pass, and marks a singular field as set.
      if (!v.is_object()) return tl::unexpected(Bad(f, "not an object"));
      pb::Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return ReadMessage(v, sub, nested);
    }
  }
  return tl::unexpected(Bad(f, "unsupported type"));
}

// all_of holds for an empty range, so the empty key is excluded separately. A sign is not a digit,
// which rules out "-1".
bool IsDecimal(std::string_view key) {
  return !key.empty() &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Fills m from one JSON object in the order of its keys and stops at the first error. Without
// aside, unknown numeric keys are dropped.
quarl::Result<void> ReadMessage(const Json& doc, pb::Message* m, HeldAsideKeys* aside) {
  if (!doc.is_object()) {
    return tl::unexpected(
        quarl::errors::New(fmt::format("field-number JSON: {} is a JSON {}, not an object",
                                       m->GetDescriptor()->full_name(), doc.type_name())));
  }
  const pb::Descriptor* d = m->GetDescriptor();
  for (const auto& [key, value] : doc.items()) {
    if (!IsDecimal(key)) {
      return tl::unexpected(
          quarl::errors::New(fmt::format("field-number JSON: key {} of {} is not a field number",
                                         quarl::strings::Quote(key), d->full_name())));
    }
    const pb::FieldDescriptor* f = nullptr;
    // Nine digits fit an int, so stoi cannot overflow, and the largest protobuf field number,
    // 536870911, has nine digits too.
    if (key.size() <= 9) f = d->FindFieldByNumber(std::stoi(key));
    if (f == nullptr) {
      if (aside != nullptr) {
        aside->keys.emplace_back(key, value.dump(-1, ' ', false, Json::error_handler_t::replace));
      }
      continue;
    }
    // A null leaves a known field as it was. The test comes after the unknown-key branch, so a
    // null under an unknown key is still kept. A null inside an array reaches ReadValue and is an
    // error.
    if (value.is_null()) continue;
    const pb::Reflection* r = m->GetReflection();
    // Indexing creates the slot even if nothing ends up in it; the cleanup at the end removes
    // empty ones. References into a std::map stay valid as more slots are added.
    auto slot = [&](int index) -> HeldAsideKeys* {
      return aside == nullptr ? nullptr : &aside->nested[{f->number(), index}];
    };
    if (f->is_repeated()) {
      if (!value.is_array()) return tl::unexpected(Bad(f, "not an array"));
      // Positions continue where an earlier key naming the same field left off.
      int index = r->FieldSize(*m, f);
      for (const Json& e : value) {
        auto ok = ReadValue(e, m, f, slot(index));
        if (!ok) return ok;
        ++index;
      }
    } else {
      auto ok = ReadValue(value, m, f, slot(0));
      if (!ok) return ok;
    }
  }
  // Keys in number order and only the slots that hold something, so that the keys read back from
  // a written text compare equal to those it was written from.
  if (aside != nullptr) {
    std::stable_sort(aside->keys.begin(), aside->keys.end(),
                     [](const auto& a, const auto& b) { return KeyLess(a.first, b.first); });
    // Nested messages have finished their own cleanup by now, so a slot whose contents were all
    // empty counts as empty here too.
    std::erase_if(aside->nested, [](const auto& e) { return e.second.Empty(); });
  }
  return {};
}

}  // namespace

std::string WriteFieldNumberJson(const pb::Message& m, const HeldAsideKeys* aside) {
  std::string out;
  WriteMessage(m, aside, out);
  return out;
}

quarl::Result<void> ReadFieldNumberJson(std::string_view text, pb::Message* m,
                                        HeldAsideKeys* aside) {
  // Both outputs are reset before the first check that can fail, so nothing from an earlier read
  // survives an error or mixes with the new keys.
  m->Clear();
  if (aside != nullptr) *aside = HeldAsideKeys{};
  // Reading recurses once per nested message; a hostile text must not exhaust the stack.
  if (!detail::JsonDepthWithin(text, kMaxJsonDepth)) {
    return tl::unexpected(quarl::errors::New("field-number JSON: nested too deeply"));
  }
  // With exceptions turned off, a syntax error gives a discarded value, which the next line turns
  // into an error.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return tl::unexpected(quarl::errors::New("field-number JSON: not JSON"));
  return ReadMessage(doc, m, aside);
}

}  // namespace corvane::database
