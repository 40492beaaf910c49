#include "common/serial/schema_types.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <google/protobuf/wrappers.pb.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::serial {

namespace gp = google::protobuf;
using gp::util::Status;

namespace {

constexpr std::string_view kUrlPrefix = "type.googleapis.com";

// The file's message or enum named `name` (full name), through its nesting.
const gp::DescriptorProto* FindMessage(const gp::FileDescriptorProto& file, std::string_view name);

std::string_view Relative(const gp::FileDescriptorProto& file, std::string_view name) {
  if (file.package().empty()) return name;
  if (name.size() <= file.package().size() || !name.starts_with(file.package()) ||
      name[file.package().size()] != '.') {
    return {};
  }
  return name.substr(file.package().size() + 1);
}

template <class Scope>
const gp::DescriptorProto* FindNestedMessage(const Scope& scope, std::string_view rel) {
  const size_t dot = rel.find('.');
  const std::string_view head = rel.substr(0, dot);
  const gp::DescriptorProto* found = nullptr;
  if constexpr (std::is_same_v<Scope, gp::FileDescriptorProto>) {
    for (const auto& m : scope.message_type()) {
      if (m.name() == head) found = &m;
    }
  } else {
    for (const auto& m : scope.nested_type()) {
      if (m.name() == head) found = &m;
    }
  }
  if (found == nullptr || dot == std::string_view::npos) return found;
  return FindNestedMessage(*found, rel.substr(dot + 1));
}

const gp::DescriptorProto* FindMessage(const gp::FileDescriptorProto& file, std::string_view name) {
  std::string_view rel = Relative(file, name);
  if (rel.empty()) return nullptr;
  return FindNestedMessage(file, rel);
}

const gp::EnumDescriptorProto* FindEnum(const gp::FileDescriptorProto& file,
                                        std::string_view name) {
  std::string_view rel = Relative(file, name);
  if (rel.empty()) return nullptr;
  const size_t dot = rel.rfind('.');
  const std::string_view leaf = dot == std::string_view::npos ? rel : rel.substr(dot + 1);
  if (dot == std::string_view::npos) {
    for (const auto& e : file.enum_type()) {
      if (e.name() == leaf) return &e;
    }
    return nullptr;
  }
  const gp::DescriptorProto* outer = FindNestedMessage(file, rel.substr(0, dot));
  if (outer == nullptr) return nullptr;
  for (const auto& e : outer->enum_type()) {
    if (e.name() == leaf) return &e;
  }
  return nullptr;
}

std::string Url(std::string_view proto_type_name) {
  // Names in an encoded file are fully qualified with a leading dot.
  if (proto_type_name.starts_with('.')) proto_type_name.remove_prefix(1);
  std::string url;
  url.reserve(kUrlPrefix.size() + 1 + proto_type_name.size());
  url.append(kUrlPrefix).append("/").append(proto_type_name);
  return url;
}

gp::Option BoolOption(const std::string& name) {
  gp::Option o;
  o.set_name(name);
  gp::BoolValue v;
  v.set_value(true);
  o.mutable_value()->PackFrom(v);
  return o;
}

// The JSON name protobuf gives a field that names none itself (encoded files leave it out): the
// name without underscores, each letter after one in upper case.
std::string JsonName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else if (upper) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      upper = false;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Packable(gp::FieldDescriptorProto::Type t) {
  return t != gp::FieldDescriptorProto::TYPE_STRING && t != gp::FieldDescriptorProto::TYPE_BYTES &&
         t != gp::FieldDescriptorProto::TYPE_MESSAGE && t != gp::FieldDescriptorProto::TYPE_GROUP;
}

// Converts what a proto3 message of the schema holds; false for anything else, which the
// descriptor-based resolver then handles.
bool ConvertMessage(const gp::FileDescriptorProto& file, const gp::DescriptorProto& msg,
                    std::string_view full_name, gp::Type* type) {
  if (msg.extension_size() > 0 || msg.extension_range_size() > 0) return false;
  if (msg.has_options()) {
    const gp::MessageOptions& o = msg.options();
    // A map's entry type carries map_entry; nothing else is converted here.
    gp::MessageOptions only_map;
    only_map.set_map_entry(true);
    if (o.ByteSizeLong() != 0 &&
        !(o.map_entry() && o.SerializeAsString() == only_map.SerializeAsString())) {
      return false;
    }
  }
  type->Clear();
  type->set_name(std::string(full_name));
  for (const auto& f : msg.field()) {
    if (f.has_options() || f.has_default_value()) return false;
    gp::Field* out = type->add_fields();
    out->set_kind(static_cast<gp::Field::Kind>(f.type()));
    switch (f.label()) {
      case gp::FieldDescriptorProto::LABEL_OPTIONAL:
        out->set_cardinality(gp::Field::CARDINALITY_OPTIONAL);
        break;
      case gp::FieldDescriptorProto::LABEL_REQUIRED:
        out->set_cardinality(gp::Field::CARDINALITY_REQUIRED);
        break;
      case gp::FieldDescriptorProto::LABEL_REPEATED:
        out->set_cardinality(gp::Field::CARDINALITY_REPEATED);
        break;
    }
    out->set_number(f.number());
    out->set_name(f.name());
    out->set_json_name(f.has_json_name() ? f.json_name() : JsonName(f.name()));
    if (f.type() == gp::FieldDescriptorProto::TYPE_MESSAGE ||
        f.type() == gp::FieldDescriptorProto::TYPE_GROUP ||
        f.type() == gp::FieldDescriptorProto::TYPE_ENUM) {
      out->set_type_url(Url(f.type_name()));
    }
    if (f.has_oneof_index()) out->set_oneof_index(f.oneof_index() + 1);
    // Repeated numeric fields of proto3 are packed unless their options say otherwise (and
    // fields with options are left to the other resolver).
    if (f.label() == gp::FieldDescriptorProto::LABEL_REPEATED && Packable(f.type())) {
      out->set_packed(true);
    }
  }
  for (const auto& o : msg.oneof_decl()) {
    if (o.has_options()) return false;
    type->add_oneofs(o.name());
  }
  type->mutable_source_context()->set_file_name(file.name());
  if (msg.options().map_entry()) *type->add_options() = BoolOption("map_entry");
  return true;
}

bool ConvertEnum(const gp::FileDescriptorProto& file, const gp::EnumDescriptorProto& e,
                 std::string_view full_name, gp::Enum* out) {
  if (e.has_options()) return false;
  out->Clear();
  out->set_name(std::string(full_name));
  for (const auto& v : e.value()) {
    if (v.has_options()) return false;
    gp::EnumValue* ov = out->add_enumvalue();
    ov->set_name(v.name());
    ov->set_number(v.number());
  }
  out->mutable_source_context()->set_file_name(file.name());
  return true;
}

class Resolver final : public gp::util::TypeResolver {
 public:
  Resolver() {
    // The generated database is read here without the pool's lock, which is safe once nothing
    // changes it: every file is added before main, and the database sorts its index on its first
    // lookup, which happens now under the pool's lock. descriptor.proto is added before main too
    // where its generated file registers itself, as Debian's protobuf does; a protobuf that leaves
    // it to the first generated_pool() has that done now, under the lock. generated_pool() is
    // not asked otherwise: it builds descriptor.proto's descriptors, which decoding JSON never
    // needs and which cost a start more than the rest of the decoding.
    if (!descriptor_table_google_2fprotobuf_2fdescriptor_2eproto.is_initialized) {
      (void)gp::DescriptorPool::generated_pool();
    }
    const gp::DescriptorPool* pool = gp::DescriptorPool::internal_generated_pool();
    (void)pool->FindFileByName("quarl/serial/no such file.proto");
    (void)pool->FindMessageTypeByName("quarl.serial.NoSuchType");
  }

  Status ResolveMessageType(const std::string& type_url, gp::Type* type) override {
    std::string_view name = NameOf(type_url);
    if (!name.empty()) {
      std::lock_guard lock(mu_);
      if (const gp::FileDescriptorProto* file = FileOf(name); file && Proto3(*file)) {
        const gp::DescriptorProto* msg = FindMessage(*file, name);
        if (msg && ConvertMessage(*file, *msg, name, type)) return Status();
      }
    }
    return Fallback()->ResolveMessageType(type_url, type);
  }

  Status ResolveEnumType(const std::string& type_url, gp::Enum* out) override {
    std::string_view name = NameOf(type_url);
    if (!name.empty()) {
      std::lock_guard lock(mu_);
      if (const gp::FileDescriptorProto* file = FileOf(name); file && Proto3(*file)) {
        const gp::EnumDescriptorProto* e = FindEnum(*file, name);
        if (e && ConvertEnum(*file, *e, name, out)) return Status();
      }
    }
    return Fallback()->ResolveEnumType(type_url, out);
  }

 private:
  static std::string_view NameOf(std::string_view url) {
    if (url.size() <= kUrlPrefix.size() + 1 || !url.starts_with(kUrlPrefix) ||
        url[kUrlPrefix.size()] != '/') {
      return {};
    }
    return url.substr(kUrlPrefix.size() + 1);
  }

  // Made on first use: the generated pool builds descriptor.proto when first asked for.
  gp::util::TypeResolver* Fallback() {
    std::call_once(fallback_once_, [this] {
      fallback_.reset(gp::util::NewTypeResolverForDescriptorPool(
          std::string(kUrlPrefix), gp::DescriptorPool::generated_pool()));
    });
    return fallback_.get();
  }

  static bool Proto3(const gp::FileDescriptorProto& file) { return file.syntax() == "proto3"; }

  // The encoded file that defines `name`, read once (with the names of all its types); null when
  // the database has none.
  const gp::FileDescriptorProto* FileOf(std::string_view name) {
    std::string key(name);
    if (auto it = by_symbol_.find(key); it != by_symbol_.end()) return it->second;
    auto file = std::make_unique<gp::FileDescriptorProto>();
    if (!gp::DescriptorPool::internal_generated_database()->FindFileContainingSymbol(key,
                                                                                     file.get())) {
      by_symbol_.emplace(std::move(key), nullptr);
      return nullptr;
    }
    const gp::FileDescriptorProto* out = file.get();
    files_.push_back(std::move(file));
    const std::string scope = out->package().empty() ? "" : out->package() + ".";
    for (const auto& m : out->message_type()) Index(scope + m.name(), m, out);
    for (const auto& e : out->enum_type()) by_symbol_.emplace(scope + e.name(), out);
    // A name the file answers for but does not declare as a type (a field, a service) is kept
    // too, so that it is not read again.
    by_symbol_.emplace(std::move(key), out);
    return out;
  }

  void Index(const std::string& name, const gp::DescriptorProto& m,
             const gp::FileDescriptorProto* file) {
    by_symbol_.emplace(name, file);
    for (const auto& e : m.enum_type()) by_symbol_.emplace(name + "." + e.name(), file);
    for (const auto& n : m.nested_type()) Index(name + "." + n.name(), n, file);
  }

  std::once_flag fallback_once_;
  std::unique_ptr<gp::util::TypeResolver> fallback_;
  std::mutex mu_;
  std::vector<std::unique_ptr<gp::FileDescriptorProto>> files_;
  std::map<std::string, const gp::FileDescriptorProto*> by_symbol_;
};

}  // namespace

gp::util::TypeResolver* SchemaTypeResolver() {
  static Resolver* const resolver = new Resolver();
  return resolver;
}

}  // namespace quarl::serial
