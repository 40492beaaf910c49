#pragma once

// What the tests of the handler forms share: a fake of the key and certificate services, and
// driving a form by the paths of its controls.

#include "ui/widgets/outbound_handler_form/form_items.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::outbound_handler_form::testing {

inline const l10n::AppLocalizations& En() { return l10n::AppLocalizations::Of(l10n::Language::en); }

class FakeCertificatePort final : public CertificatePort {
 public:
  runtime::Task<quarl::Result<kivo::api::GenerateCertResponse>> generateCert(
      std::string domain) override {
    cert_domains.push_back(domain);
    if (delay_on) co_await delay_on->Sleep(std::chrono::seconds(1));
    if (fail) co_return quarl::Err(quarl::errors::New(fail_text));
    kivo::api::GenerateCertResponse r;
    r.set_cert("-----BEGIN CERTIFICATE-----\n" + domain + "\n-----END CERTIFICATE-----\n");
    r.set_key("-----BEGIN PRIVATE KEY-----\nkey\n-----END PRIVATE KEY-----\n");
    co_return r;
  }
  runtime::Task<quarl::Result<kivo::api::GenerateECHResponse>> generateECHResponse(
      std::string domain) override {
    ech_domains.push_back(domain);
    if (fail) co_return quarl::Err(quarl::errors::New(fail_text));
    kivo::api::GenerateECHResponse r;
    r.set_config(std::string("\x00\x45\xfe\x0d", 4));
    r.set_key(std::string("\x01\x02", 2));
    co_return r;
  }
  runtime::Task<std::optional<std::string>> extractCertDomain(std::string pem) override {
    if (pem.find("BEGIN CERTIFICATE") == std::string::npos) co_return std::nullopt;
    co_return std::string("example.com");
  }
  runtime::Task<quarl::Result<kivo::api::GenerateX25519KeyPairResponse>> generateX25519KeyPair()
      override {
    if (fail) co_return quarl::Err(quarl::errors::New(fail_text));
    kivo::api::GenerateX25519KeyPairResponse r;
    r.set_pub(pub);
    r.set_pri(pri);
    co_return r;
  }
  // Answers come a second later on this loop's clock (none: at once).
  runtime::Loop* delay_on = nullptr;
  bool fail = false;
  std::string fail_text = "UNAVAILABLE: api down";
  std::string pub = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  std::string pri = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
  std::vector<std::string> cert_domains, ech_domains;
};

// Sets the text of the field at `path` as the user types it (its edit callback runs).
inline void TypeText(const Items& items, const std::string& path, const std::string& text) {
  const TextItem* t = FindText(items, path);
  if (!t) throw std::runtime_error("no text field " + path);
  t->state->text = text;
  if (t->on_edit) t->on_edit();
}

inline std::optional<std::string> ErrorOf(const Items& items, const std::string& path) {
  const TextItem* t = FindText(items, path);
  if (!t) throw std::runtime_error("no text field " + path);
  return t->state->error;
}

inline void Pick(const Items& items, const std::string& path, const std::string& id) {
  const ChoiceItem* c = FindChoice(items, path);
  if (!c) throw std::runtime_error("no choice " + path);
  c->set(id);
}

inline void Toggle(const Items& items, const std::string& path, bool on) {
  const ToggleItem* t = FindToggle(items, path);
  if (!t) throw std::runtime_error("no toggle " + path);
  t->set(on);
}

inline void Press(const Items& items, const std::string& path) {
  const ActionItem* a = FindAction(items, path);
  if (!a) throw std::runtime_error("no action " + path);
  a->run();
}

}  // namespace corvane::outbound_handler_form::testing
