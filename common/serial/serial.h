#pragma once

// The two encodings of schema messages (the binary Protocol Buffers form and its JSON form), packed
// messages (`google.protobuf.Any`) and the single-line text form used in error and log texts.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/errors/errors.h"
#include "common/serial/type_name.h"

namespace quarl::serial {

// Makes sure every schema message is registered in the generated descriptor pool, so that a type
// named only by text (an Any's type URL, a "@type" in JSON) is found even when the program never
// mentions it in code. Cheap after the first call; the functions below call it themselves.
void EnsureSchemaLoaded();

// The binary form. Serialization is deterministic (map entries in key order).
Result<std::string> EncodeBinary(const google::protobuf::Message& msg);
// Replaces `*msg` with the message the bytes encode; on bad bytes `*msg` is unspecified and the
// error says what is wrong and where (byte offset, field).
Error DecodeBinary(std::string_view bytes, google::protobuf::Message* msg);

template <class T>
requires std::is_base_of_v<google::protobuf::Message, T> Result<T> DecodeBinary(
    std::string_view bytes) {
  T msg;
  if (Error err = DecodeBinary(bytes, &msg)) return Err(std::move(err));
  return msg;
}

struct JsonOptions {
  // Line breaks and two blanks of indentation per level.
  bool indent = false;
};

// The JSON form: fields by their lowerCamelCase JSON names, enums by name, unset fields left out.
Result<std::string> EncodeJson(const google::protobuf::Message& msg, JsonOptions options = {});
// Accepts JSON and original field names; a field the message does not define is an error that
// names the field, the message type, its path and its line and column.
Error DecodeJson(std::string_view json, google::protobuf::Message* msg);

namespace internal {
Error DecodeJsonAs(std::string_view json, google::protobuf::Message* msg,
                   std::string_view type_name);
void KnowType(std::string name, const google::protobuf::Message& prototype);
}  // namespace internal

// The same for a generated message type (generated classes are final): the types the JSON uses
// are read from the encoded schema files and no descriptor is built, which decoding through
// descriptors would do for nearly every schema file (see schema_types.h).
template <class T>
requires(std::is_base_of_v<google::protobuf::Message, T>&& std::is_final_v<T>) Error
    DecodeJson(std::string_view json, T* msg) {
  return internal::DecodeJsonAs(json, msg, TypeNameOf<T>());
}

template <class T>
requires std::is_base_of_v<google::protobuf::Message, T> Result<T> DecodeJson(
    std::string_view json) {
  T msg;
  if (Error err = DecodeJson(json, &msg)) return Err(std::move(err));
  return msg;
}

// Packs a message with the default type URL prefix "type.googleapis.com/".
google::protobuf::Any PackAny(const google::protobuf::Message& msg);

// The full message name an Any's type URL names (the text after the last "/").
std::string_view AnyTypeName(const google::protobuf::Any& any);

// The message inside `any`, decoded into a new message of the type its type URL names, looked up
// among all schema messages; an error for an unknown type name or bad bytes.
Result<std::unique_ptr<google::protobuf::Message>> GetInstanceOf(const google::protobuf::Any& any);

// Lets GetInstanceOf make messages of the generated type T without its descriptor: asking the
// pool for a type builds the descriptors of its file, and the pool's first use builds those of
// protobuf's own descriptor.proto, the largest single cost of a start. The registries of
// configuration types call it for every type they hold. Thread-safe.
template <class T>
requires(std::is_base_of_v<google::protobuf::Message, T>&& std::is_final_v<T>) void KnowType() {
  internal::KnowType(TypeNameOf<T>(), T::default_instance());
}

// The message in the single-line text format, e.g. `ip: "\177\000\000\001" prefix: 8`.
std::string ToText(const google::protobuf::Message& msg);

}  // namespace quarl::serial
