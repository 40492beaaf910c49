#include "ui/app/server/json/json_value.h"

#include <cstdint>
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

std::string FormatJson(const Value& v) {
  return v.dump(2, ' ', false, Value::error_handler_t::replace);
}

std::string CompactJson(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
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
