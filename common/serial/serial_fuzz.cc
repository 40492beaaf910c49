// Arbitrary bytes through both decoders and both fault finders: none may crash or hang, and a
// refused input always gets an explanation (a binary one always a located one).

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/serial/config.h"
#include "common/serial/diagnose.h"
#include "common/serial/serial.h"

// The runtime logs every string field with invalid UTF-8 it refuses; at fuzzing rates that is
// most of the time spent.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto* type = kivo::TmConfig::descriptor();
  quarl::serial::internal::DiagnoseJson(in, type);
  {
    kivo::TmConfig probe;
    if (!probe.ParseFromArray(in.data(), static_cast<int>(in.size())) &&
        quarl::serial::internal::DiagnoseBinary(in, type).empty())
      std::abort();
  }
  auto config = quarl::serial::ParseConfig(in, "fuzz");
  if (!config && config.error().Message().empty()) std::abort();
  if (config) {
    // What was accepted encodes again and reads back.
    auto json = quarl::serial::EncodeJson(*config, {.indent = true});
    if (json && !quarl::serial::DecodeJson<kivo::TmConfig>(*json)) std::abort();
  }
  return 0;
}
