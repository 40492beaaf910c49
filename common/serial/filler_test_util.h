#pragma once

// Test helper: fills every field of a message through reflection, recursively.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quarl::serial::testing {

// Sets every scalar (non-default; enums to a non-zero value; fields with explicit presence to
// their zero value, so that presence itself is tested), two elements of every repeated field, two
// entries of every map and every message field, recursively. Of each one-of, member number
// `variant` (modulo the member count) is set, so a run over the variants covers every member.
// Every Any is given a filled schema message of type `any_type`. A message type already twice on
// the path is not entered again, so recursive types end.
class Filler {
 public:
  explicit Filler(int variant = 0, std::string any_type = "kivo.proxy.socks.SocksClientConfig")
      : variant_(variant), any_type_(std::move(any_type)) {}

  void Fill(google::protobuf::Message* m) {
    namespace gp = google::protobuf;
    const gp::Descriptor* d = m->GetDescriptor();
    seen_.insert(d->full_name());
    if (d->full_name() == "google.protobuf.Any") {
      FillAny(static_cast<gp::Any*>(m));
      return;
    }
    stack_.push_back(d);
    const gp::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      if (const gp::OneofDescriptor* o = f->real_containing_oneof()) {
        if (o->field(variant_ % o->field_count()) != f) continue;
      }
      if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_map() &&
          std::count(stack_.begin(), stack_.end(), f->message_type()) >= 2) {
        continue;
      }
      if (f->is_map()) {
        for (int k = 0; k < 2; ++k) {
          gp::Message* entry = r->AddMessage(m, f);
          const gp::Descriptor* ed = entry->GetDescriptor();
          SetOne(entry, ed->map_key(), k);
          SetOne(entry, ed->map_value(), k);
        }
      } else if (f->is_repeated()) {
        for (int k = 0; k < 2; ++k) AddOne(m, f, k);
      } else {
        SetOne(m, f, 0);
      }
    }
    stack_.pop_back();
  }

  // Full names of the message types that were filled.
  const std::set<std::string>& seen() const { return seen_; }

 private:
  static int64_t Int(int k) { return -(int64_t{1} << 40) - k; }

  void FillAny(google::protobuf::Any* any) {
    namespace gp = google::protobuf;
    const gp::Descriptor* d =
        gp::DescriptorPool::generated_pool()->FindMessageTypeByName(any_type_);
    if (!d) return;
    std::unique_ptr<gp::Message> inner(
        gp::MessageFactory::generated_factory()->GetPrototype(d)->New());
    // The inner message's own Any fields stay empty, so packing never recurses.
    Filler(variant_, "").Fill(inner.get());
    any->PackFrom(*inner);
  }

  const google::protobuf::EnumValueDescriptor* EnumValue(const google::protobuf::FieldDescriptor* f,
                                                         int k) {
    const auto* e = f->enum_type();
    std::vector<const google::protobuf::EnumValueDescriptor*> nonzero;
    for (int i = 0; i < e->value_count(); ++i) {
      if (e->value(i)->number() != 0) nonzero.push_back(e->value(i));
    }
    if (nonzero.empty()) return e->value(0);
    return nonzero[static_cast<size_t>(k) % nonzero.size()];
  }

  std::string Text(const google::protobuf::FieldDescriptor* f, int k) {
    if (f->type() == google::protobuf::FieldDescriptor::TYPE_BYTES) {
      return std::string("\x00\xff\x7f", 3) + std::to_string(k);
    }
    return "t\"\\\n\xc3\xa9\xe4\xbb\xa3\xe7\x90\x86" + std::to_string(k);
  }

  void SetOne(google::protobuf::Message* m, const google::protobuf::FieldDescriptor* f, int k) {
    namespace gp = google::protobuf;
    const gp::Reflection* r = m->GetReflection();
    // Explicit presence on a scalar: set the zero value, which only presence keeps.
    bool map_entry = f->containing_type()->options().map_entry();
    bool zero = f->has_presence() && !f->real_containing_oneof() && !map_entry &&
                f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE;
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(m, f, zero ? 0 : -1000 - k);
        break;
      case gp::FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(m, f, zero ? 0 : Int(k));
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(m, f, zero ? 0 : 4000000000u - k);
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(m, f, zero ? 0 : std::numeric_limits<uint64_t>::max() - k);
        break;
      case gp::FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(m, f, zero ? 0 : 1.5 + k);
        break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT:
        r->SetFloat(m, f, zero ? 0 : 2.25f + k);
        break;
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        // Map keys need two distinct values.
        r->SetBool(m, f, zero ? false : (map_entry ? k == 1 : true));
        break;
      case gp::FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnum(m, f, zero ? f->enum_type()->value(0) : EnumValue(f, k));
        break;
      case gp::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(m, f, zero ? "" : Text(f, k));
        break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE:
        Fill(r->MutableMessage(m, f));
        break;
    }
  }

  void AddOne(google::protobuf::Message* m, const google::protobuf::FieldDescriptor* f, int k) {
    namespace gp = google::protobuf;
    const gp::Reflection* r = m->GetReflection();
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32:
        r->AddInt32(m, f, -1000 - k);
        break;
      case gp::FieldDescriptor::CPPTYPE_INT64:
        r->AddInt64(m, f, Int(k));
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT32:
        r->AddUInt32(m, f, 4000000000u - k);
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT64:
        r->AddUInt64(m, f, std::numeric_limits<uint64_t>::max() - k);
        break;
      case gp::FieldDescriptor::CPPTYPE_DOUBLE:
        r->AddDouble(m, f, 1.5 + k);
        break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT:
        r->AddFloat(m, f, 2.25f + k);
        break;
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        r->AddBool(m, f, k == 0);
        break;
      case gp::FieldDescriptor::CPPTYPE_ENUM:
        r->AddEnum(m, f, EnumValue(f, k));
        break;
      case gp::FieldDescriptor::CPPTYPE_STRING:
        r->AddString(m, f, Text(f, k));
        break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE:
        Fill(r->AddMessage(m, f));
        break;
    }
  }

  int variant_;
  std::string any_type_;
  std::vector<const google::protobuf::Descriptor*> stack_;
  std::set<std::string> seen_;
};

}  // namespace quarl::serial::testing
