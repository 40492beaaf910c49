#include "common/serial/serial.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <climits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/serial/diagnose.h"
#include "common/serial/schema_types.h"
#include "common/strings/strings.h"
#include "kivo/config.pb.h"

namespace quarl::serial {

namespace gp = google::protobuf;

namespace {
// The runtime's message around the slice of input it quotes.
constexpr size_t kRuntimeTextBytes = 4 * strings::kExcerptBytes;

// The generated types made known by KnowType, by full name: their default instances.
struct KnownTypes {
  std::mutex mu;
  std::unordered_map<std::string, const gp::Message*> by_name;  // guarded by mu
};

KnownTypes& Known() {
  // Never destroyed: registries may add to it from static objects of their own.
  static KnownTypes* const known = new KnownTypes();
  return *known;
}

const gp::Message* KnownPrototype(std::string_view name) {
  KnownTypes& k = Known();
  std::lock_guard lock(k.mu);
  auto it = k.by_name.find(std::string(name));
  return it == k.by_name.end() ? nullptr : it->second;
}
}  // namespace

void internal::KnowType(std::string name, const gp::Message& prototype) {
  KnownTypes& k = Known();
  std::lock_guard lock(k.mu);
  k.by_name.emplace(std::move(name), &prototype);
}

void EnsureSchemaLoaded() {
  // Naming one generated message makes the schema library a real dependency of every program
  // that uses this package; loading it registers every schema file in the generated pool. The
  // default instance rather than the descriptor: asking for TmConfig's descriptor would build the
  // descriptors and reflection of every file it imports, nearly the whole schema, where a program
  // needs the few its configuration names, which the pool builds on first use.
  static const gp::Message* const root = &kivo::TmConfig::default_instance();
  (void)root;
}

Result<std::string> EncodeBinary(const gp::Message& msg) {
  size_t size = msg.ByteSizeLong();
  if (size > INT_MAX) {
    return Err(
        errors::New(fmt::format("{} is too large to encode ({} bytes)", msg.GetTypeName(), size)));
  }
  std::string out;
  {
    gp::io::StringOutputStream stream(&out);
    gp::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    msg.SerializeWithCachedSizes(&coded);
    if (coded.HadError()) {
      return Err(errors::New(fmt::format("failed to encode {}", msg.GetTypeName())));
    }
  }
  return out;
}

Error DecodeBinary(std::string_view bytes, gp::Message* msg) {
  EnsureSchemaLoaded();
  if (bytes.size() > INT_MAX) {
    return errors::New(
        fmt::format("invalid binary {}: {} bytes is too large", msg->GetTypeName(), bytes.size()));
  }
  if (msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  std::string why = internal::DiagnoseBinary(bytes, msg->GetDescriptor());
  if (why.empty()) why = fmt::format("invalid binary {}", msg->GetTypeName());
  return errors::New(std::move(why));
}

Result<std::string> EncodeJson(const gp::Message& msg, JsonOptions options) {
  EnsureSchemaLoaded();
  gp::util::JsonPrintOptions print;
  print.add_whitespace = false;
  print.always_print_primitive_fields = false;
  print.always_print_enums_as_ints = false;
  print.preserve_proto_field_names = false;
  std::string out;
  auto status = gp::util::MessageToJsonString(msg, &out, print);
  if (!status.ok()) {
    return Err(errors::New(fmt::format("failed to encode {} as JSON: {}", msg.GetTypeName(),
                                       std::string(status.message()))));
  }
  if (options.indent) return internal::IndentJson(out);
  return out;
}

namespace {

// The error of a JSON decode that failed with `status`.
Error JsonError(std::string_view json, const gp::Message& msg, const gp::util::Status& status) {
  std::string why = internal::DiagnoseJson(json, msg.GetDescriptor());
  if (!why.empty()) return errors::New(std::move(why));
  // The runtime's own text; its syntax errors quote the input over several lines.
  std::string text(status.message());
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return errors::New("invalid JSON: " + strings::Excerpt(text, kRuntimeTextBytes));
}

gp::util::JsonParseOptions ParseOptions() {
  gp::util::JsonParseOptions parse;
  parse.ignore_unknown_fields = false;
  return parse;
}

}  // namespace

Error DecodeJson(std::string_view json, gp::Message* msg) {
  EnsureSchemaLoaded();
  if (std::string why = internal::CheckJsonNesting(json); !why.empty()) {
    return errors::New(std::move(why));
  }
  auto status =
      gp::util::JsonStringToMessage(gp::StringPiece(json.data(), json.size()), msg, ParseOptions());
  if (status.ok()) return {};
  return JsonError(json, *msg, status);
}

Error internal::DecodeJsonAs(std::string_view json, gp::Message* msg, std::string_view type_name) {
  EnsureSchemaLoaded();
  if (std::string why = internal::CheckJsonNesting(json); !why.empty()) {
    return errors::New(std::move(why));
  }
  // What JsonStringToMessage does, with the resolver that reads types without building them.
  std::string binary;
  auto status = gp::util::JsonToBinaryString(
      SchemaTypeResolver(), "type.googleapis.com/" + std::string(type_name),
      gp::StringPiece(json.data(), json.size()), &binary, ParseOptions());
  if (status.ok() && !msg->ParseFromString(binary)) {
    status = gp::util::InvalidArgumentError("JSON transcoder produced invalid protobuf output.");
  }
  if (status.ok()) return {};
  return JsonError(json, *msg, status);
}

gp::Any PackAny(const gp::Message& msg) {
  gp::Any any;
  any.PackFrom(msg);
  return any;
}

std::string_view AnyTypeName(const gp::Any& any) {
  std::string_view url = any.type_url();
  if (auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  return url;
}

Result<std::unique_ptr<gp::Message>> GetInstanceOf(const gp::Any& any) {
  EnsureSchemaLoaded();
  std::string_view name = AnyTypeName(any);
  if (name.empty()) {
    return Err(errors::New(
        fmt::format("no message type in type URL \"{}\"", strings::Excerpt(any.type_url()))));
  }
  // A known generated type is the prototype the generated factory would give for it.
  const gp::Message* prototype = KnownPrototype(name);
  if (!prototype) {
    const gp::Descriptor* type =
        gp::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
    if (!type) {
      return Err(errors::New(fmt::format("unknown message type \"{}\"", strings::Excerpt(name))));
    }
    prototype = gp::MessageFactory::generated_factory()->GetPrototype(type);
    if (!prototype) {
      return Err(errors::New(fmt::format("unknown message type \"{}\"", strings::Excerpt(name))));
    }
  }
  std::unique_ptr<gp::Message> msg(prototype->New());
  if (Error err = DecodeBinary(any.value(), msg.get())) return Err(std::move(err));
  return msg;
}

std::string ToText(const gp::Message& msg) {
  gp::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace quarl::serial
