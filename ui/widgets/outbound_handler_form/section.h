#pragma once

// What every section of a handler form is handed: the texts of the current language, the call
// that tells the form the tree changed shape, the key and certificate services, the loop for their
// answers, and the form's message area.

#include "common/errors/errors.h"
#include "kivo/api/api.pb.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/utils/realm.h"
#include "ui/widgets/outbound_handler_form/form_items.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::outbound_handler_form {

class RealmPort;

// The application API's helpers that the TLS and REALITY sections call. `QuarlApiClient` answers
// them in the application; tests hand a fake.
class CertificatePort {
 public:
  virtual ~CertificatePort() = default;
  virtual runtime::Task<quarl::Result<kivo::api::GenerateCertResponse>> generateCert(
      std::string domain) = 0;
  virtual runtime::Task<quarl::Result<kivo::api::GenerateECHResponse>> generateECHResponse(
      std::string domain) = 0;
  // None when the text holds no certificate or the call fails.
  virtual runtime::Task<std::optional<std::string>> extractCertDomain(std::string pem) = 0;
  virtual runtime::Task<quarl::Result<kivo::api::GenerateX25519KeyPairResponse>>
  generateX25519KeyPair() = 0;
  // What the realm sections generate addresses with, where the application offers it: the
  // forms reach every application service through this one port.
  virtual RealmPort* realm() { return nullptr; }
};

// What the realm sections need from the application to generate an address: this device's id
// (preference "unique_device_id"), the rendezvous servers, and the account's realm secret for the
// maker's server.
class RealmPort {
 public:
  virtual ~RealmPort() = default;
  virtual std::string deviceId() = 0;
  virtual utils::RealmRendezvous servers() = 0;
  virtual runtime::Task<quarl::Result<std::string>> fetchRealmSecret() = 0;
};

struct FormContext {
  const l10n::AppLocalizations& l10n;
  runtime::Loop& loop;
  CertificatePort* api = nullptr;
  // The tree changed shape; the view draws it again.
  std::function<void()> changed;
  // A message in the editor's message area.
  std::function<void(const std::string&)> snack;
  // None: the realm sections offer no address generation.
  RealmPort* realm = nullptr;

  std::string T(l10n::TextId id) const { return l10n.Text(id); }
  void Changed() const {
    if (changed) changed();
  }
};

class Section {
 public:
  virtual ~Section() = default;
  // The controls, under `path` ("form/vmess").
  virtual Items Build() = 0;
};

}  // namespace corvane::outbound_handler_form
