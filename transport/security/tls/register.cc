/*
 * Adds to the registry a builder that turns a TlsConfig into a shared security engine, passing on
 * the build's `ech` and `user_written` values and wrapping any engine error.
 */
#include "transport/security/tls/register.h"

#include "transport/security/tls/config.h"
#include "transport/security/tls/engine.h"

namespace quarl::tls {

void RegisterSecurity(i::SecurityRegistry& registry) {
  registry.Add<TlsConfig>(
      [](const TlsConfig& m,
         const i::SecurityBuild& b) -> Result<std::shared_ptr<security::Engine>> {
        auto e = NewEngine(m, b.ech, BuildOptions{.user_written = b.user_written});
        if (!e) return Err(errors::Wrap("failed to create tls engine: {}", e.error()));
        return std::shared_ptr<security::Engine>(std::move(*e));
      });
}

}  // namespace quarl::tls
