/*
 * Finds the first place where a JSON text or a binary protobuf message goes wrong and describes it
 * in one line; an empty string means that nothing was found. DiagnoseJson and DiagnoseBinary each
 * create a walker for a single run, which moves through the input guided by the message
 * descriptor. A failing step records its text and offset and returns false, and its callers pass
 * that false up unchanged until Run words the report. CheckJsonNesting and IndentJson are plain
 * scans over the characters that use neither a descriptor nor a walker.
 */
#include "common/serial/diagnose.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/strings/strings.h"

namespace quarl::serial::internal {

namespace gp = google::protobuf;

namespace {

// Keys inside these messages are not field names, so Value drops the type for them and checks the
// syntax alone; a Struct, for instance, may hold any key.
bool IsWellKnownWithOwnJson(const gp::Descriptor* d) {
  // Messages whose JSON form is not an object of their fields (Any is walked separately).
  static constexpr std::string_view kNames[] = {
      "google.protobuf.Duration",    "google.protobuf.Timestamp",   "google.protobuf.FieldMask",
      "google.protobuf.Struct",      "google.protobuf.Value",       "google.protobuf.ListValue",
      "google.protobuf.DoubleValue", "google.protobuf.FloatValue",  "google.protobuf.Int64Value",
      "google.protobuf.UInt64Value", "google.protobuf.Int32Value",  "google.protobuf.UInt32Value",
      "google.protobuf.BoolValue",   "google.protobuf.StringValue", "google.protobuf.BytesValue",
  };
  for (std::string_view n : kNames) {
    if (d->full_name() == n) return true;
  }
  return false;
}

bool IsAny(const gp::Descriptor* d) { return d->full_name() == "google.protobuf.Any"; }

// Input quoted in a text: bounded, one line, valid UTF-8.
std::string Printable(std::string_view s) { return strings::Excerpt(s); }

// A recursive descent parser that keeps no values, only its offset `pos_` and the path of keys
// leading there. A method that returns true has left `pos_` just after what it read; after false
// the walk is over and `pos_` must not be relied on.
class JsonWalker {
 public:
  explicit JsonWalker(std::string_view s) : s_(s) {}

  std::string Run(const gp::Descriptor* type) {
    SkipWs();
    if (!Value(type, 0)) return Report();
    SkipWs();
    if (pos_ < s_.size()) {
      Fail("unexpected data after the end of the value");
      return Report();
    }
    return "";
  }

 private:
  struct Position {
    int line;
    int column;
  };

  Position At(size_t offset) const {
    Position p{1, 1};
    for (size_t i = 0; i < offset && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++p.line;
        p.column = 1;
      } else {
        ++p.column;
      }
    }
    return p;
  }

  std::string Report() const {
    Position p = At(fail_at_);
    std::string where = fail_path_.empty() ? "" : fmt::format("at {}, ", fail_path_);
    if (semantic_) {
      return fmt::format("invalid JSON: {} {}line {}, column {}", what_,
                         where.empty() ? "at " : where, p.line, p.column);
    }
    return fmt::format("invalid JSON at line {}, column {}: {}", p.line, p.column, what_);
  }

  // The result is always false, so a caller can fail with a single return statement.
  bool Fail(std::string what, size_t at) {
    what_ = std::move(what);
    fail_at_ = at;
    semantic_ = false;
    return false;
  }
  bool Fail(std::string what) { return Fail(std::move(what), pos_); }
  bool FailField(std::string what, size_t at) {
    what_ = std::move(what);
    fail_at_ = at;
    semantic_ = true;
    // Copied at this moment, before the unknown key itself is pushed, so the path names the object
    // that holds the key.
    fail_path_ = Path();
    return false;
  }

  std::string Path() const {
    std::string out;
    for (const std::string& p : path_) {
      // An index or map key attaches without a dot: "inbound_manager", "handlers", "[0]" becomes
      // inbound_manager.handlers[0].
      if (!out.empty() && p[0] != '[') out += '.';
      out += p;
    }
    return out;
  }

  void SkipWs() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  // Must not be called at the end of the input; callers test AtEnd first.
  char Peek() const { return s_[pos_]; }

  bool Unexpected() {
    if (AtEnd()) return Fail("unexpected end of input");
    return Fail(fmt::format("unexpected character '{}'", Printable(s_.substr(pos_, 1))));
  }

  bool Expect(char c, const char* what) {
    SkipWs();
    if (AtEnd() || Peek() != c) {
      if (AtEnd()) return Fail(fmt::format("unexpected end of input, expected {}", what));
      return Fail(fmt::format("expected {}, found '{}'", what, Printable(s_.substr(pos_, 1))));
    }
    ++pos_;
    return true;
  }

  // Picks the shortest form that holds the code point. 0x20ac needs three bytes: 0xe0 | 0x2, 0x80
  // | 0x02 and 0x80 | 0x2c, that is e2 82 ac.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  bool Hex4(uint32_t* v) {
    // All four digits are checked to be there before the loop, which therefore indexes without a
    // test. `pos_` moves only when every digit was valid.
    if (pos_ + 4 > s_.size()) return Fail("unexpected end of input in a \\u escape");
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      r <<= 4;
      if (c >= '0' && c <= '9') {
        r |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        r |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        r |= c - 'A' + 10;
      } else {
        return Fail("invalid \\u escape", pos_ + i);
      }
    }
    pos_ += 4;
    *v = r;
    return true;
  }

  // A string at the current position (after white space was skipped); its decoded text.
  bool String(std::string* out) {
    size_t start = pos_;
    ++pos_;  // the opening quote
    while (true) {
      // Reported at the opening quote, since the end of the input would say little about which
      // string was left open.
      if (AtEnd()) return Fail("unterminated string", start);
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fall
      // under the control character test below.
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return Fail("unterminated string", start);
      char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            pos_ += 2;
            uint32_t lo;
            if (!Hex4(&lo)) return false;
            if (lo >= 0xdc00 && lo < 0xe000) cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          if (out) AppendUtf8(*out, cp);
          // Goes on with the outer loop, past the append of `plain`, which is not set for this
          // escape.
          continue;
        }
        default:
          // `pos_` is already behind the letter, so two back is the backslash.
          return Fail("invalid escape in a string", pos_ - 2);
      }
      if (out) *out += plain;
    }
  }

  // Keys the runtime also takes without quotes.
  bool Key(std::string* out) {
    if (!AtEnd() && Peek() == '"') return String(out);
    size_t start = pos_;
    while (!AtEnd() &&
           (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '_' || Peek() == '$')) {
      ++pos_;
    }
    // A trailing comma ends up here: in {"a": 1,} the "}" stands where a key should start and is
    // reported as the unexpected character.
    if (pos_ == start) return Unexpected();
    *out = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool Digits() {
    size_t start = pos_;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    if (pos_ == start) return Unexpected();
    return true;
  }

  bool Number() {
    if (Peek() == '-') ++pos_;
    // A leading zero stands alone. In 012 the number ends after the 0, and the caller then
    // complains about the 1 where it wants a comma or a closing bracket.
    if (!AtEnd() && Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    // Near the end of the input substr returns fewer characters, so a cut-off word such as "tru"
    // fails the comparison too; the error names its first letter.
    if (s_.substr(pos_, word.size()) != word) return Unexpected();
    pos_ += word.size();
    return true;
  }

  // Any value; `type` is the message it must be when it is an object (nullptr: not checked).
  bool Value(const gp::Descriptor* type, int depth) {
    SkipWs();
    if (AtEnd()) return Unexpected();
    // Stops the recursion before it goes deeper, which bounds the stack used for any input. A
    // depth of exactly kMaxDepth still passes.
    if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    char c = Peek();
    if (c == '{') {
      if (type && IsAny(type)) return AnyObject(depth);
      if (type && IsWellKnownWithOwnJson(type)) type = nullptr;
      return Object(type, depth, nullptr);
    }
    if (c == '[') return Elements([&](size_t) { return Value(nullptr, depth + 1); });
    if (c == '"') return String(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Unexpected();
  }

  const gp::FieldDescriptor* FindField(const gp::Descriptor* type, const std::string& key) {
    // Three spellings are tried in turn: the declared name, the JSON name and the camel-case name,
    // so db_path is found as "db_path" and as "dbPath".
    if (const auto* f = type->FindFieldByName(key)) return f;
    for (int i = 0; i < type->field_count(); ++i) {
      if (type->field(i)->json_name() == key) return type->field(i);
    }
    return type->FindFieldByCamelcaseName(key);
  }

  // An object; with a message type every key must name one of its fields. `skip_key` is a key
  // that is allowed whatever the type ("@type" of an Any).
  bool Object(const gp::Descriptor* type, int depth, const char* skip_key) {
    return Members([&](const std::string& key, size_t key_at) {
      const gp::FieldDescriptor* field = nullptr;
      // Not looked up are keys without a known type, the skipped key, and keys beginning with "[",
      // the notation for extensions. Their values are still checked for syntax.
      bool checked = type && !(skip_key && key == skip_key) && !key.starts_with("[");
      if (checked) {
        field = FindField(type, key);
        if (!field) {
          return FailField(
              fmt::format("unknown field \"{}\" in {}", Printable(key), type->full_name()), key_at);
        }
      }
      path_.push_back(Printable(key));
      bool ok = field ? FieldValue(field, depth + 1) : Value(nullptr, depth + 1);
      // Popped only on success: a failure ends the whole walk, and FailField has copied the path
      // by then.
      if (ok) path_.pop_back();
      return ok;
    });
  }

  bool FieldValue(const gp::FieldDescriptor* field, int depth) {
    SkipWs();
    if (AtEnd()) return Unexpected();
    const gp::Descriptor* element =
        field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE ? field->message_type() : nullptr;
    // Must come before the test for repeated, because a map field counts as repeated as well and
    // would be taken for a list.
    if (field->is_map()) {
      const gp::FieldDescriptor* value = element->map_value();
      const gp::Descriptor* vt = value->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE
                                     ? value->message_type()
                                     : nullptr;
      // A value of another shape, or a map of scalars, gets only a syntax check here; a type
      // mismatch is not reported.
      if (Peek() != '{' || !vt) return Value(nullptr, depth);
      return MapObject(vt, depth);
    }
    if (field->is_repeated()) {
      if (Peek() != '[' || !element) return Value(nullptr, depth);
      return Elements([&](size_t i) {
        path_.push_back(fmt::format("[{}]", i));
        bool ok = Value(element, depth + 1);
        if (ok) path_.pop_back();
        return ok;
      });
    }
    return Value(element, depth);
  }

  bool MapObject(const gp::Descriptor* value_type, int depth) {
    return Members([&](const std::string& key, size_t) {
      // Map keys are data rather than field names, so they appear in the path in brackets and
      // quotes and are not looked up.
      path_.push_back(fmt::format("[\"{}\"]", Printable(key)));
      bool ok = Value(value_type, depth + 1);
      if (ok) path_.pop_back();
      return ok;
    });
  }

  // Walks the members of the object at '{' up to its '}', calling `member(key, key_at)` with the
  // position after each key's ':'.
  template <class F>
  bool Members(F&& member) {
    ++pos_;  // '{'
    SkipWs();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipWs();
      size_t key_at = pos_;
      std::string key;
      if (AtEnd()) return Unexpected();
      if (!Key(&key)) return false;
      if (!Expect(':', "':'")) return false;
      if (!member(key, key_at)) return false;
      SkipWs();
      // After a comma the loop demands another key, so "}" directly after it is an error.
      if (!AtEnd() && Peek() == ',') {
        ++pos_;
        continue;
      }
      // Either consumes the closing brace or produces the error that names both characters allowed
      // here.
      return Expect('}', "',' or '}'");
    }
  }

  // Walks the elements of the array at '[' up to its ']', calling `element(index)` for each.
  template <class F>
  bool Elements(F&& element) {
    ++pos_;  // '['
    SkipWs();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    for (size_t i = 0;; ++i) {
      // Also what rejects a trailing comma: the callback is run for one more element and finds "]"
      // in its place.
      if (!element(i)) return false;
      SkipWs();
      if (!AtEnd() && Peek() == ',') {
        ++pos_;
        continue;
      }
      return Expect(']', "',' or ']'");
    }
  }

  // An Any: its "@type" names the message whose fields the other keys must be.
  bool AnyObject(int depth) {
    // Points at the "{", so that the second pass can walk the same object again. Two passes are
    // needed because "@type" may come after the keys whose meaning it decides.
    size_t start = pos_;
    // First pass: find "@type" and check the syntax.
    std::optional<std::string> type_url;
    size_t type_at = 0;
    bool ok = Members([&](const std::string& key, size_t) {
      SkipWs();
      if (key == "@type" && !AtEnd() && Peek() == '"') {
        type_at = pos_;
        std::string url;
        if (!String(&url)) return false;
        type_url = std::move(url);
        return true;
      }
      return Value(nullptr, depth + 1);
    });
    if (!ok) return false;
    if (!type_url) return true;  // the runtime says what is missing
    size_t end = pos_;
    std::string_view name = *type_url;
    // Keeps what follows the last slash: "prefix/pkg.Name" gives "pkg.Name", and a name without a
    // slash is used whole.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    // Knows just the message types compiled into the program, so a valid name from elsewhere is
    // reported as unknown.
    const gp::Descriptor* inner =
        gp::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
    if (!inner) {
      return FailField(fmt::format("unknown message type \"{}\" in \"@type\"", Printable(name)),
                       type_at);
    }
    if (IsWellKnownWithOwnJson(inner) || IsAny(inner)) return true;  // {"@type", "value"}
    // Second pass: the other keys against the named message.
    pos_ = start;
    // An Any nested inside is resolved during this pass; the first one walked all values without a
    // type.
    if (!Object(inner, depth, "@type")) return false;
    pos_ = end;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<std::string> path_;
  std::string what_;
  // A byte offset; Report turns it into line and column.
  size_t fail_at_ = 0;
  bool semantic_ = false;
  std::string fail_path_;
};

// Offset of the first invalid byte, or npos.
size_t FirstInvalidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = strings::Utf8Sequence(s.substr(i));
    // Returning on 0 also guarantees progress, since any other length moves `i` forward.
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Checks the wire form of a message without building it. Each nested message is walked within its
// own byte range, which always lies inside the range of its parent, and `stack_` holds the fields
// entered so far.
class WireWalker {
 public:
  explicit WireWalker(std::string_view s) : s_(s) {}

  std::string Run(const gp::Descriptor* type) {
    size_t pos = 0;
    if (Message(pos, s_.size(), type, 0, 0, &pos)) return "";
    std::string field = path_.empty() ? "" : fmt::format(" (field {})", path_);
    return fmt::format("invalid binary {}: {} at byte {}{}", type->full_name(), what_, at_, field);
  }

 private:
  bool Fail(std::string what, size_t at) {
    what_ = std::move(what);
    at_ = at;
    // Takes the dotted path now, from the fields that are open at the point of failure.
    path_.clear();
    for (const std::string& p : stack_) {
      if (!path_.empty()) path_ += '.';
      path_ += p;
    }
    return false;
  }

  // A varint of at most `max_bytes` bytes starting at `*pos` below `end`.
  bool Varint(size_t* pos, size_t end, uint64_t* v, int max_bytes, const char* what) {
    size_t start = *pos;
    uint64_t r = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (*pos >= end) return Fail(fmt::format("truncated {}", what), start);
      unsigned char c = static_cast<unsigned char>(s_[(*pos)++]);
      // Seven bits per byte, lowest group first; a set top bit means that more follow. The bytes
      // ac 02 give 0x2c | (2 << 7) = 300.
      r |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
      if (!(c & 0x80)) {
        *v = r;
        return true;
      }
    }
    return Fail(fmt::format("malformed {} (longer than {} bytes)", what, max_bytes), start);
  }

  // The fields in [pos, end) of a message of `type` (nullptr: unknown, only the wire form is
  // checked); inside a group `group` is its field number and the end-group tag ends the walk.
  bool Message(size_t pos, size_t end, const gp::Descriptor* type, int depth, uint32_t group,
               size_t* out) {
    if (depth > kMaxDepth)
      return Fail(fmt::format("nesting deeper than {} levels", kMaxDepth), pos);
    while (pos < end) {
      size_t tag_at = pos;
      uint64_t tag = 0;
      if (!Varint(&pos, end, &tag, 5, "tag")) return false;
      // Five groups of seven bits can hold 35 bits, so a tag may pass the length check and still
      // exceed 32 bits.
      if (tag > 0xffffffffu) return Fail("malformed tag", tag_at);
      // The low three bits are the wire type and the rest is the field number: 0x3a is field 7,
      // wire type 2.
      uint32_t number = static_cast<uint32_t>(tag >> 3);
      int wire = static_cast<int>(tag & 7);
      if (number == 0) return Fail("invalid field number 0", tag_at);
      const gp::FieldDescriptor* field =
          type ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
      // Pushed before the value is read, so that an error in the value names this field; an
      // unknown field is shown by its number.
      stack_.push_back(field ? field->name() : std::to_string(number));
      switch (wire) {
        case 0: {
          uint64_t v = 0;
          if (!Varint(&pos, end, &v, 10, "varint")) return false;
          break;
        }
        case 1:
        case 5: {
          size_t n = wire == 1 ? 8 : 4;
          // `pos` never exceeds `end`, so the subtraction cannot wrap, whereas adding an untrusted
          // length to `pos` could.
          if (end - pos < n) return Fail(fmt::format("truncated {}-byte value", n), pos);
          pos += n;
          break;
        }
        case 2: {
          size_t len_at = pos;
          uint64_t len = 0;
          // The runtime reads a length in at most 5 bytes and refuses one that comes near 2 GiB
          // (it keeps 16 bytes of room for its own bookkeeping).
          if (!Varint(&pos, end, &len, 5, "length")) return false;
          if (len > INT_MAX - 16) return Fail(fmt::format("length {} too large", len), len_at);
          if (len > end - pos) {
            return Fail(fmt::format("length {} exceeds the {} bytes left", len, end - pos), len_at);
          }
          if (!Delimited(field, pos, pos + len, depth)) return false;
          pos += len;
          break;
        }
        case 3: {
          const gp::Descriptor* inner = field && field->type() == gp::FieldDescriptor::TYPE_GROUP
                                            ? field->message_type()
                                            : nullptr;
          // A group carries no length, so it gets the parent's `end` and reports through `pos`
          // where its end tag stopped. A field that is not declared as a group is walked without a
          // type.
          if (!Message(pos, end, inner, depth + 1, number, &pos)) return false;
          break;
        }
        case 4:
          // Outside a group `group` is 0, which cannot match, as field number 0 was refused above.
          if (group == number) {
            stack_.pop_back();
            *out = pos;
            return true;
          }
          // Popped first, so that the error names the enclosing message rather than the stray
          // number.
          stack_.pop_back();
          return Fail(fmt::format("unexpected end-group tag of field {}", number), tag_at);
        default:
          return Fail(fmt::format("invalid wire type {}", wire), tag_at);
      }
      stack_.pop_back();
    }
    // The range ran out before the end tag that would have returned from the loop.
    if (group != 0) return Fail(fmt::format("missing end-group tag of field {}", group), pos);
    *out = pos;
    return true;
  }

  bool Delimited(const gp::FieldDescriptor* field, size_t begin, size_t end, int depth) {
    // The content of an unknown field could be text, bytes or a message, so nothing about it can
    // be checked.
    if (!field) return true;
    using FD = gp::FieldDescriptor;
    if (field->type() == FD::TYPE_MESSAGE) {
      size_t done;
      return Message(begin, end, field->message_type(), depth + 1, 0, &done);
    }
    if (field->type() == FD::TYPE_STRING &&
        field->file()->syntax() == gp::FileDescriptor::SYNTAX_PROTO3) {
      size_t bad = FirstInvalidUtf8(s_.substr(begin, end - begin));
      // `bad` counts from the start of the field, so `begin` is added to give an offset in the
      // whole input.
      if (bad != std::string_view::npos) return Fail("invalid UTF-8 in a text field", begin + bad);
      return true;
    }
    // Asks whether the field could be packed, not whether it is declared so, and thus checks
    // packed data in either case.
    if (field->is_repeated() && field->is_packable()) {
      switch (field->type()) {
        case FD::TYPE_FIXED32:
        case FD::TYPE_SFIXED32:
        case FD::TYPE_FLOAT:
        case FD::TYPE_FIXED64:
        case FD::TYPE_SFIXED64:
        case FD::TYPE_DOUBLE: {
          size_t n = (field->type() == FD::TYPE_FIXED64 || field->type() == FD::TYPE_SFIXED64 ||
                      field->type() == FD::TYPE_DOUBLE)
                         ? 8
                         : 4;
          // Fixed-size elements carry no marks of their own; 10 bytes of doubles, for example,
          // cannot be split into groups of 8.
          if ((end - begin) % n != 0) {
            return Fail(fmt::format("packed length {} is not a multiple of {}", end - begin, n),
                        begin);
          }
          return true;
        }
        default:
          // Each varint is bounded by the end of the field, so one that runs over it is reported
          // as truncated, even if more input follows.
          for (size_t p = begin; p < end;) {
            uint64_t v = 0;
            if (!Varint(&p, end, &v, 10, "varint")) return false;
          }
          return true;
      }
    }
    return true;
  }

  std::string_view s_;
  std::vector<std::string> stack_;
  std::string what_;
  size_t at_ = 0;
  std::string path_;
};

}  // namespace

// Counts open brackets in a loop instead of recursing, so deep input costs no stack. It does not
// check that brackets match in kind; the count alone matters.
std::string CheckJsonNesting(std::string_view json) {
  int depth = 0;
  size_t line = 1;
  size_t line_start = 0;
  char quote = 0;  // the runtime takes strings in single quotes too
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    }
    if (quote) {
      // Steps over the escaped character, so that \" does not end the string. A line feed is left
      // for the next round, which has to count the line.
      if (c == '\\' && i + 1 < json.size() && json[i + 1] != '\n') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '{':
      case '[':
        // Fails at the first bracket beyond the limit; exactly kMaxDepth levels are accepted.
        if (++depth > kMaxDepth) {
          return fmt::format("invalid JSON at line {}, column {}: nesting deeper than {} levels",
                             line, i - line_start + 1, kMaxDepth);
        }
        break;
      case '}':
      case ']':
        // Surplus closing brackets leave the depth at 0, so they cannot make room for deeper
        // nesting later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return "";
}

std::string DiagnoseJson(std::string_view json, const gp::Descriptor* type) {
  return JsonWalker(json).Run(type);
}

std::string DiagnoseBinary(std::string_view bytes, const gp::Descriptor* type) {
  return WireWalker(bytes).Run(type);
}

// Expects well-formed JSON: each closing bracket must have its opening one, because `level` is
// converted to an unsigned count of spaces. {"a":[1,2]} comes out on six lines, with 1 and 2 each
// indented by four spaces.
std::string IndentJson(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int level = 0;
  // Reads `level` by reference, so the level has to be changed before the call for the new line to
  // get the right indent.
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        // Copies the string in one piece, which keeps brackets, commas and spaces inside it from
        // being laid out. A backslash advances by two, so an escaped quote does not end the
        // search.
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out += c;
        // An empty object or array stays together as {} or [], and the level does not change.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
        } else {
          ++level;
          newline();
        }
        break;
      case '}':
      case ']':
        --level;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      // White space between tokens is dropped, as the layout is written anew.
      case ' ':
      case '\n':
      case '\t':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quarl::serial::internal
