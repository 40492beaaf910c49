#include "app/util/sub/sub.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/util/sub/url.h"
#include "common/serial/serial.h"
#include "common/strings/strings.h"

namespace quarl::sub {

namespace {

int Base64Value(unsigned char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

Error Illegal(size_t at) {
  return errors::New(fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

Result<std::string> DecodeBase64As(std::string_view text, Base64Form form) {
  const bool url = form == Base64Form::kUrl || form == Base64Form::kUrlRaw;
  const bool padded = form == Base64Form::kStd || form == Base64Form::kUrl;
  std::string in = WithoutLineBreaks(text);
  size_t n = in.size();
  size_t data_len = n;
  if (padded) {
    if (n % 4 != 0) return Err(Illegal(n - n % 4));
    if (n >= 1 && in[n - 1] == '=') --data_len;
    if (n >= 2 && in[n - 2] == '=') --data_len;
    // "x===" cannot be: a quantum carries at least two characters.
    if (data_len % 4 == 1) return Err(Illegal(data_len));
  } else if (n % 4 == 1) {
    return Err(Illegal(n - 1));
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int v = Base64Value(in[i], url);
    if (v < 0) return Err(Illegal(i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes, Base64Form form) {
  const bool url = form == Base64Form::kUrl || form == Base64Form::kUrlRaw;
  const bool padded = form == Base64Form::kStd || form == Base64Form::kUrl;
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string s(strings::TrimASCIISpace(text));
  // The padding is counted without the line breaks the decoders skip: bodies wrapped at 76
  // columns, as base64 tools write them, would otherwise be padded wrongly and never decode.
  size_t len = 0;
  for (char c : s) len += (c != '\r' && c != '\n');
  while (len % 4 != 0) {
    s.push_back('=');
    ++len;
  }
  Error last;
  for (Base64Form form :
       {Base64Form::kStd, Base64Form::kUrl, Base64Form::kUrlRaw, Base64Form::kStdRaw}) {
    auto r = DecodeBase64As(s, form);
    if (r) return r;
    last = r.error();
  }
  return Err(errors::Wrap("failed to decode base64 string: {}", last));
}

Result<std::string> DecodeHex(std::string_view text) {
  auto value = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = value(text[i]);
    int lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return Err(
          errors::New(fmt::format("encoding/hex: invalid byte at offset {}", hi < 0 ? i : i + 1)));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (text.size() % 2 != 0) {
    if (value(text.back()) < 0) {
      return Err(
          errors::New(fmt::format("encoding/hex: invalid byte at offset {}", text.size() - 1)));
    }
    return Err(errors::New("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {

// A decimal number with an optional leading "+", at most 32 bits.
bool ParsePortNumber(std::string_view s, uint32_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::vector<kivo::common::net::PortRange> TryParsePorts(std::string_view text) {
  std::vector<kivo::common::net::PortRange> out;
  if (text.empty()) return out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    kivo::common::net::PortRange range;
    uint32_t from = 0;
    uint32_t to = 0;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (!ParsePortNumber(item, from)) return {};
      to = from;
    } else {
      std::string_view second = item.substr(dash + 1);
      if (second.find('-') != std::string_view::npos) return {};
      if (!ParsePortNumber(item.substr(0, dash), from) || !ParsePortNumber(second, to)) return {};
    }
    range.set_from(from);
    range.set_to(to);
    out.push_back(range);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

bool PortsUsable(const std::vector<kivo::common::net::PortRange>& ranges) {
  if (ranges.empty()) return false;
  for (const auto& r : ranges) {
    if (r.from() == 0 || r.to() > 65535 || r.to() < r.from()) return false;
  }
  return true;
}

std::string PortRangesToString(
    const google::protobuf::RepeatedPtrField<kivo::common::net::PortRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(r.from());
    if (r.from() != r.to()) out += "-" + std::to_string(r.to());
  }
  return out;
}

std::string NumberText(double value) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  if (res.ec != std::errc()) return {};
  return std::string(buf, res.ptr);
}

namespace {

// The members of a flat JSON object as texts, numbers kept as written when they are whole digits
// (a double would lose digits past the 17th). None when the text is not one JSON object.
class ObjectTexts : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, std::string> out;

  bool null() override { return true; }
  bool boolean(bool v) override { return Put(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Put(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(std::to_string(v)); }
  bool number_float(number_float_t v, const string_t& raw) override {
    std::string_view digits = raw;
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    bool whole =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    return Put(whole ? raw : NumberText(v));
  }
  bool string(string_t& v) override { return Put(v); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 1) top_is_object_ = false;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool TopIsObject() const { return top_is_object_; }

 private:
  bool Put(std::string v) {
    if (depth_ == 1) out[key_] = std::move(v);
    return true;
  }
  int depth_ = 0;
  bool top_is_object_ = true;
  std::string key_;
};

std::optional<std::map<std::string, std::string>> JsonObjectTexts(std::string_view text) {
  ObjectTexts sax;
  bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || !sax.TopIsObject()) return std::nullopt;
  return std::move(sax.out);
}

}  // namespace

std::optional<std::map<std::string, std::string>> ShareLinkQueryExtraFromStored(
    std::string_view stored) {
  std::string_view text = strings::TrimASCIISpace(stored);
  if (text.empty()) return std::nullopt;
  if (text[0] == '{') {
    if (auto object = JsonObjectTexts(text)) {
      if (object->empty()) return std::nullopt;
      return object;
    }
  }
  if (text[0] == '?') text.remove_prefix(1);
  auto parsed = url::ParseQuery(text);
  if (parsed.err || parsed.values.Empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : parsed.values.Pairs()) out.emplace(k, v);
  return out;
}

}  // namespace quarl::sub

namespace quarl::sub {

namespace {

bool Check(const google::protobuf::Message& msg, int depth) {
  namespace gp = google::protobuf;
  if (depth > 32) return false;
  if (const auto* any = dynamic_cast<const gp::Any*>(&msg)) {
    if (any->type_url().empty()) return true;
    auto inner = serial::GetInstanceOf(*any);
    return inner && Check(**inner, depth + 1);
  }
  const gp::Reflection* r = msg.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const auto* f : fields) {
    if (f->type() == gp::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          if (!strings::ValidUtf8(r->GetRepeatedString(msg, f, i))) return false;
        }
      } else if (!strings::ValidUtf8(r->GetString(msg, f))) {
        return false;
      }
    } else if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          if (!Check(r->GetRepeatedMessage(msg, f, i), depth + 1)) return false;
        }
      } else if (!Check(r->GetMessage(msg, f), depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool TextFieldsAreUtf8(const google::protobuf::Message& msg) { return Check(msg, 0); }

}  // namespace quarl::sub
