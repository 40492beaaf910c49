#include "ui/app/server/json/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace corvane::json {
namespace {

// Builds the document itself so that every integer stays exact: nlohmann's own builder would
// turn a non-negative integer into an unsigned value and one beyond 64 bits into a double.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return Put(Value(nullptr)); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(number_integer_t v) { return Put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return Fail("integer " + std::to_string(v) + " does not fit 64 bits");
    }
    return Put(Value(static_cast<number_integer_t>(v)));
  }
  bool number_float(number_float_t v, const string_t& text) {
    if (text.find_first_of(".eE") == string_t::npos) {
      return Fail("integer " + text + " does not fit 64 bits");
    }
    return Put(Value(v));
  }
  bool string(string_t& s) { return Put(Value(std::move(s))); }
  bool binary(binary_t&) { return Fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return Open(Value::object()); }
  bool key(string_t& k) {
    Value& object = *stack_.back();
    if (object.contains(k)) return Fail("duplicate key \"" + k + "\"");
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." without its tag.
    if (size_t end = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return Fail(std::move(what));
  }

  Value root;
  std::string error;

 private:
  Value* Place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.is_object()) {
      auto [it, inserted] = parent.emplace(key_, std::move(v));
      (void)inserted;
      return &it.value();
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }
  bool Put(Value v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    stack_.push_back(Place(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  bool Fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  std::vector<Value*> stack_;
  std::string key_;
};

}  // namespace

Kind KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return Kind::kString;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return Kind::kInteger;
    case Value::value_t::number_float:
      return Kind::kReal;
    case Value::value_t::boolean:
      return Kind::kBoolean;
    case Value::value_t::object:
      return Kind::kObject;
    case Value::value_t::array:
      return Kind::kArray;
    default:
      return Kind::kNull;
  }
}

bool IsContainer(const Value& v) { return v.is_object() || v.is_array(); }

tl::expected<Value, std::string> Decode(std::string_view text) {
  Builder b;
  bool ok = Value::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json,
                             /*strict=*/true);
  if (!ok) {
    return tl::unexpected(b.error.empty() ? std::string("not a JSON text") : b.error);
  }
  return std::move(b.root);
}

tl::expected<Value, std::string> DecodeObject(std::string_view text) {
  auto v = Decode(text);
  if (!v) return v;
  if (!v->is_object()) return tl::unexpected(std::string("the top-level value is not an object"));
  return v;
}

namespace {

void WriteString(const std::string& s, std::string& out) {
  out += Value(s).dump(-1, ' ', false, Value::error_handler_t::replace);
}

// `indent` < 0: compact.
void Write(const Value& v, int indent, int level, std::string& out) {
  auto line = [&](int at) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * at), ' ');
  };
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        line(level + 1);
        WriteString(it.key(), out);
        out += indent < 0 ? ":" : ": ";
        Write(it.value(), indent, level + 1, out);
      }
      line(level);
      out += '}';
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        line(level + 1);
        Write(v[i], indent, level + 1, out);
      }
      line(level);
      out += ']';
      return;
    }
    case Value::value_t::string:
      WriteString(v.get_ref<const std::string&>(), out);
      return;
    case Value::value_t::number_float:
      out += FormatReal(v.get<double>());
      return;
    default:
      out += v.dump();
      return;
  }
}

}  // namespace

std::string FormatReal(double d) {
  if (!std::isfinite(d)) return "null";  // never in a document; JSON has no such number
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "0.0";
  // The shortest digits that read back as `d`, then laid out as Python writes a float: plain
  // from 1e-4 up to below 1e16, with an exponent otherwise.
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  std::string exp = std::to_string(std::abs(exponent));
  if (exp.size() < 2) exp.insert(0, "0");
  out += exp;
  return out;
}

std::string FormatJson(const Value& v) {
  std::string out;
  Write(v, 2, 0, out);
  return out;
}

std::string CompactJson(const Value& v) {
  std::string out;
  Write(v, -1, 0, out);
  return out;
}

std::string DisplayText(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return "\"" + v.get_ref<const std::string&>() + "\"";
  return CompactJson(v);
}

std::string EditableText(const Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return DisplayText(v);
}

}  // namespace corvane::json
