#pragma once

// The functions of quarl.so, looked up by name in a library opened by path, and the rules for
// passing data across its C interface: the caller allocates and frees its input, and hands every
// text and byte block the library returns back to the library, exactly once, before it fails or
// returns.
//
// A binding object resolves each function on its first use and keeps it for its own life; a
// missing function fails only the calls that need it. One binding object is used by one thread at
// a time.

#include "common/errors/errors.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}
namespace kivo {
class TmConfig;
namespace api {
class ApiServerConfig;
}
namespace transport::security::tls {
class Certificate;
}
}  // namespace kivo

namespace corvane::tm_linux {

// An opened shared library. The library stays mapped after the last handle goes (RTLD_NODELETE):
// the core's threads may still be ending when a worker lets its handle go.
class NativeLibrary {
 public:
  // Fails with the loader's text.
  static quarl::Result<std::shared_ptr<NativeLibrary>> Open(const std::string& path);
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // The address of the exported symbol; fails with the loader's text.
  quarl::Result<void*> Lookup(const char* name) const;

 private:
  explicit NativeLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// Symbol name to address.
using SymbolLookup = std::function<quarl::Result<void*>(const char* name)>;
// The lookup of an opened library (kept alive by the lookup).
SymbolLookup LookupIn(std::shared_ptr<NativeLibrary> library);

// The record GenerateTls returns by value.
extern "C" {
struct GenerateTls_return {
  void* r0;  // an encoded kivo.transport.security.tls.Certificate, or null on failure
  int r1;    // its length in bytes
  char* r2;  // empty on success, else the error text
};
}

namespace detail {
using StartFn = char* (*)(const void*, int);
using StopFn = char* (*)();
using FreeStringFn = void (*)(char*);
using FreeBytesFn = void (*)(void*);
using GenerateTlsFn = GenerateTls_return (*)();

// A function resolved on first use.
template <class Fn>
class Lazy {
 public:
  explicit Lazy(const char* name) : name_(name) {}
  quarl::Result<Fn> Get(const SymbolLookup& lookup) {
    if (!fn_) {
      auto address = lookup(name_);
      if (!address) return quarl::Err(address.error());
      fn_ = reinterpret_cast<Fn>(*address);
    }
    return fn_;
  }

 private:
  const char* name_;
  Fn fn_ = nullptr;
};
}  // namespace detail

// What the worker that runs the core in this process calls: Start, Stop, FreeString.
class TmLinuxBindings {
 public:
  explicit TmLinuxBindings(SymbolLookup lookup) : lookup_(std::move(lookup)) {}

  // Start with the binary encoding of `config`; no error when the library returned an empty text,
  // else an error whose text is the library's.
  quarl::Error Start(const kivo::TmConfig& config);
  quarl::Error Stop();

 private:
  SymbolLookup lookup_;
  detail::Lazy<detail::StartFn> start_{"Start"};
  detail::Lazy<detail::StopFn> stop_{"Stop"};
  detail::Lazy<detail::FreeStringFn> free_string_{"FreeString"};
};

// What the loop thread calls: StartApiServer, GenerateTls, FreeString, FreeBytes.
class QuarlApiLinuxBindings {
 public:
  explicit QuarlApiLinuxBindings(SymbolLookup lookup) : lookup_(std::move(lookup)) {}

  quarl::Error StartApiServer(const kivo::api::ApiServerConfig& config);
  // A fresh self-signed certificate and key, decoded into storage of the caller's.
  quarl::Result<kivo::transport::security::tls::Certificate> GenerateTls();

 private:
  SymbolLookup lookup_;
  detail::Lazy<detail::StartFn> start_api_server_{"StartApiServer"};
  detail::Lazy<detail::GenerateTlsFn> generate_tls_{"GenerateTls"};
  detail::Lazy<detail::FreeStringFn> free_string_{"FreeString"};
  detail::Lazy<detail::FreeBytesFn> free_bytes_{"FreeBytes"};
};

}  // namespace corvane::tm_linux
