#pragma once

// The type resolver behind JSON decoding of schema messages. Protobuf's own resolver converts
// built descriptors, and building the descriptor of one message builds its file and every file its
// fields name: decoding a configuration built some forty schema files, where the JSON names a
// handful of types. This one reads the type straight from the encoded file in the generated
// database, so that only the files holding types the JSON uses are read and nothing is built. A
// type it does not convert itself (a file that is not proto3, options other than the plain ones)
// comes from protobuf's resolver, so the result is always the type protobuf would give.

#include <google/protobuf/util/type_resolver.h>

namespace quarl::serial {

// The process-wide resolver for "type.googleapis.com/" URLs of the generated pool; thread-safe.
google::protobuf::util::TypeResolver* SchemaTypeResolver();

}  // namespace quarl::serial
