#pragma once

// The TLS and REALITY sections. Both edit their caller's message in place: switches and menus at
// once, text fields when the form validates them and their text changed, the certificate lists as
// the user types. "Generate" asks the application API for a self-signed certificate, an ECH
// configuration or an X25519 key pair; answers arriving after the section is gone change nothing.

#include "kivo/transport/security/reality/reality.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound_handler_form {

// One list of certificates (the ones this side presents, or a server's issuing CAs).
class CertificateCollection final : public Section {
 public:
  CertificateCollection(
      std::string prefix, std::string title, std::string description,
      google::protobuf::RepeatedPtrField<kivo::transport::security::tls::Certificate>& list,
      bool server_mode, const FormContext& ctx);
  Items Build() override;
  void SetSectionError(std::optional<std::string> e) { section_error_ = std::move(e); }
  // The Domain field's generate button.
  void Generate();
  bool Busy() const { return busy_; }

 private:
  struct Entry {
    TrackedText cert, key, cert_path, key_path;
    std::optional<std::string> domain;  // what the lookup found in the certificate text
  };
  runtime::Task<void> RunGenerate(std::string domain);
  runtime::Task<void> LookUpDomain(std::shared_ptr<Entry> entry, std::string pem);
  void CollapseCheck();

  std::string prefix_, title_, description_;
  google::protobuf::RepeatedPtrField<kivo::transport::security::tls::Certificate>& list_;
  bool server_mode_;
  const FormContext& ctx_;
  std::vector<std::shared_ptr<Entry>> entries_;
  TrackedText domain_;
  std::optional<std::string> domain_error_, list_error_, section_error_;
  bool busy_ = false;
  bool expanded_;
  runtime::Lifetime lifetime_;
};

class TlsSection final : public Section {
 public:
  TlsSection(std::string prefix, kivo::transport::security::tls::TlsConfig& message,
             bool show_next_protocol, bool server_mode, const FormContext& ctx);
  ~TlsSection() override;
  Items Build() override;
  void GenerateEch();

 private:
  runtime::Task<void> RunGenerateEch(std::string domain);

  std::string prefix_;
  kivo::transport::security::tls::TlsConfig& m_;
  bool show_next_protocol_, server_mode_;
  const FormContext& ctx_;
  TrackedText server_name_, next_protocol_, pinned_, fingerprint_, ech_config_, ech_key_,
      ech_domain_;
  std::vector<TrackedText> root_cas_;
  bool root_cas_dirty_ = false;
  bool root_expanded_ = false;
  std::optional<std::string> ech_domain_error_, missing_cert_error_;
  std::unique_ptr<CertificateCollection> certificates_, issue_cas_;
  runtime::Lifetime lifetime_;
};

class RealitySection final : public Section {
 public:
  RealitySection(std::string prefix, kivo::transport::security::reality::RealityConfig& message,
                 bool server_mode, const FormContext& ctx);
  Items Build() override;
  void GenerateKeyPair();

 private:
  runtime::Task<void> RunGenerate();

  std::string prefix_;
  kivo::transport::security::reality::RealityConfig& m_;
  bool server_mode_;
  const FormContext& ctx_;
  TrackedText server_name_, fingerprint_, public_key_, private_key_, short_id_, spider_x_, dest_;
  std::vector<TrackedText> short_ids_, server_names_;
  std::optional<std::string> short_ids_error_, server_names_error_;
  bool short_ids_expanded_ = true, server_names_expanded_ = true;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::outbound_handler_form
