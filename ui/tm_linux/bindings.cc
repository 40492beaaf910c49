#include "ui/tm_linux/bindings.h"

#include "kivo/api/api.pb.h"
#include "kivo/config.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace corvane::tm_linux {
namespace {

quarl::Error LoaderError(std::string_view what) {
  const char* text = ::dlerror();
  return quarl::errors::New(text ? std::string(text)
                                 : fmt::format("{}: unknown loader error", what));
}

// The library's text, handed back to it; an empty text is no error.
quarl::Error TakeText(char* text, detail::FreeStringFn free_string) {
  if (text == nullptr) return quarl::errors::New("the core returned no text");
  std::string message(text);
  free_string(text);
  if (message.empty()) return {};
  return quarl::errors::New(std::move(message));
}

// Calls `fn` with the binary encoding of `message` in a zero-filled block of the C allocator that
// the library copies from and the caller frees.
quarl::Error CallWithMessage(detail::StartFn fn, detail::FreeStringFn free_string,
                             const google::protobuf::MessageLite& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return quarl::errors::New(fmt::format("cannot encode {}", message.GetTypeName()));
  }
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    return quarl::errors::New(
        fmt::format("{} is too large: {} bytes", message.GetTypeName(), bytes.size()));
  }
  void* block = std::calloc(bytes.empty() ? 1 : bytes.size(), 1);
  if (block == nullptr) return quarl::errors::New("out of memory");
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  char* text = fn(block, static_cast<int>(bytes.size()));
  quarl::Error err = TakeText(text, free_string);
  std::free(block);
  return err;
}

}  // namespace

quarl::Result<std::shared_ptr<NativeLibrary>> NativeLibrary::Open(const std::string& path) {
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return quarl::Err(LoaderError(path));
  return std::shared_ptr<NativeLibrary>(new NativeLibrary(handle));
}

NativeLibrary::~NativeLibrary() { ::dlclose(handle_); }

quarl::Result<void*> NativeLibrary::Lookup(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return quarl::Err(LoaderError(name));
  return address;
}

SymbolLookup LookupIn(std::shared_ptr<NativeLibrary> library) {
  return [library = std::move(library)](const char* name) { return library->Lookup(name); };
}

quarl::Error TmLinuxBindings::Start(const kivo::TmConfig& config) {
  auto start = start_.Get(lookup_);
  if (!start) return start.error();
  auto free_string = free_string_.Get(lookup_);
  if (!free_string) return free_string.error();
  return CallWithMessage(*start, *free_string, config);
}

quarl::Error TmLinuxBindings::Stop() {
  auto stop = stop_.Get(lookup_);
  if (!stop) return stop.error();
  auto free_string = free_string_.Get(lookup_);
  if (!free_string) return free_string.error();
  return TakeText((*stop)(), *free_string);
}

quarl::Error QuarlApiLinuxBindings::StartApiServer(const kivo::api::ApiServerConfig& config) {
  auto start = start_api_server_.Get(lookup_);
  if (!start) return start.error();
  auto free_string = free_string_.Get(lookup_);
  if (!free_string) return free_string.error();
  return CallWithMessage(*start, *free_string, config);
}

quarl::Result<kivo::transport::security::tls::Certificate> QuarlApiLinuxBindings::GenerateTls() {
  // All three first: a record whose memory could not be handed back must not be asked for.
  auto generate = generate_tls_.Get(lookup_);
  if (!generate) return quarl::Err(generate.error());
  auto free_string = free_string_.Get(lookup_);
  if (!free_string) return quarl::Err(free_string.error());
  auto free_bytes = free_bytes_.Get(lookup_);
  if (!free_bytes) return quarl::Err(free_bytes.error());

  GenerateTls_return r = (*generate)();
  if (quarl::Error err = TakeText(r.r2, *free_string)) {
    // The library leaves no block on failure; one that came anyway is still handed back.
    if (r.r0 != nullptr) (*free_bytes)(r.r0);
    return quarl::Err(err);
  }
  if (r.r0 == nullptr) return quarl::Err(quarl::errors::New("GenerateTls returned no certificate"));
  kivo::transport::security::tls::Certificate cert;
  quarl::Error err;
  if (r.r1 < 0) {
    err = quarl::errors::New(fmt::format("GenerateTls returned a negative length {}", r.r1));
  } else if (!cert.ParseFromArray(r.r0, r.r1)) {
    // Parsing copies every byte field, so nothing refers into the library's block afterwards.
    err = quarl::errors::New("GenerateTls returned an undecodable certificate");
  }
  (*free_bytes)(r.r0);
  if (err) return quarl::Err(err);
  return cert;
}

}  // namespace corvane::tm_linux
