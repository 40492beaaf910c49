#include "ui/widgets/outbound_handler_form/security_sections.h"

#include "ui/common/validators.h"
#include "ui/utils/log.h"
#include "ui/widgets/outbound_handler_form/codec.h"

namespace corvane::outbound_handler_form {

namespace tls = kivo::transport::security::tls;
using l10n::TextId;

namespace {

std::string Join(const google::protobuf::RepeatedPtrField<std::string>& parts) {
  std::string out;
  for (int i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

std::vector<std::string> SplitAll(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Check HexCheck(std::string error) {
  return [error = std::move(error)](const std::string& text) -> std::optional<std::string> {
    if (!text.empty() && !FromHex(text)) return error;
    return std::nullopt;
  };
}

TextItem WithHelper(TextItem t, std::string helper, int lines = 1) {
  t.helper = std::move(helper);
  t.lines = lines;
  return t;
}

}  // namespace

// --- certificate lists
// ----------------------------------------------------------------------------

CertificateCollection::CertificateCollection(
    std::string prefix, std::string title, std::string description,
    google::protobuf::RepeatedPtrField<tls::Certificate>& list, bool server_mode,
    const FormContext& ctx)
    : prefix_(std::move(prefix)),
      title_(std::move(title)),
      description_(std::move(description)),
      list_(list),
      server_mode_(server_mode),
      ctx_(ctx),
      expanded_(server_mode) {
  for (const tls::Certificate& c : list_) {
    auto e = std::make_shared<Entry>();
    e->cert = TrackedText(c.certificate());
    e->key = TrackedText(c.key());
    e->cert_path = TrackedText(c.certificate_filepath());
    e->key_path = TrackedText(c.key_filepath());
    entries_.push_back(e);
  }
  for (const auto& e : entries_) {
    if (!e->cert.text().empty()) {
      runtime::Spawn(ctx_.loop, lifetime_.Ref(), LookUpDomain(e, e->cert.text()), "cert domain");
    }
  }
}

runtime::Task<void> CertificateCollection::LookUpDomain(std::shared_ptr<Entry> entry,
                                                        std::string pem) {
  if (!ctx_.api) co_return;
  std::optional<std::string> domain = co_await ctx_.api->extractCertDomain(pem);
  if (entry->cert.text() != pem) co_return;  // edited meanwhile
  entry->domain = domain && !domain->empty() ? domain : std::nullopt;
  ctx_.Changed();
}

void CertificateCollection::CollapseCheck() {
  list_error_.reset();
  for (const auto& e : entries_) {
    if (server_mode_) {
      if (e->cert.text().empty() && e->cert_path.text().empty()) {
        list_error_ = ctx_.T(TextId::kHfCertificateOrPathEmpty);
      } else if (e->key.text().empty() && e->key_path.text().empty()) {
        list_error_ = ctx_.T(TextId::kHfKeyOrPathEmpty);
      }
    } else if (e->cert.text().empty() || e->key.text().empty()) {
      list_error_ = ctx_.T(TextId::kHfCertificateAndKeyEmpty);
    }
    if (list_error_) break;
  }
}

void CertificateCollection::Generate() {
  const std::string domain = Trim(domain_.text());
  if (domain.empty()) {
    domain_error_ = ctx_.T(TextId::kHfFieldRequired);
    ctx_.Changed();
    return;
  }
  domain_error_.reset();
  busy_ = true;
  ctx_.Changed();
  runtime::Spawn(ctx_.loop, lifetime_.Ref(), RunGenerate(domain), "generate cert");
}

runtime::Task<void> CertificateCollection::RunGenerate(std::string domain) {
  if (!ctx_.api) {
    busy_ = false;
    co_return;
  }
  quarl::Result<kivo::api::GenerateCertResponse> r = co_await ctx_.api->generateCert(domain);
  busy_ = false;
  if (r) {
    tls::Certificate* c = list_.Add();
    c->set_certificate(r->cert());
    c->set_key(r->key());
    auto e = std::make_shared<Entry>();
    e->cert.Set(r->cert());
    e->key.Set(r->key());
    entries_.push_back(e);
    domain_.Set("");
  } else if (ctx_.snack) {
    ctx_.snack(ctx_.T(TextId::kHfFailedToGenerateCert) + r.error().Message());
  }
  ctx_.Changed();
}

Items CertificateCollection::Build() {
  GroupItem tile{GroupItem::Kind::kCollapsible};
  tile.path = prefix_;
  tile.title = title_;
  if (list_error_ || section_error_) {
    tile.subtitle = list_error_ ? *list_error_ : *section_error_;
    tile.subtitle_is_error = true;
  } else {
    tile.subtitle = description_;
  }
  tile.expanded = expanded_;
  tile.on_expand = [this](bool open) {
    expanded_ = open;
    if (!open) CollapseCheck();
    ctx_.Changed();
  };
  const std::string required = ctx_.T(TextId::kHfFieldRequired);
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto e = entries_[i];
    const std::string n = std::to_string(i + 1);
    const std::string p = prefix_ + "/" + std::to_string(i);
    auto* list = &list_;
    auto index = [this, e]() -> tls::Certificate* {
      for (size_t k = 0; k < entries_.size(); ++k) {
        if (entries_[k] == e && int(k) < list_.size()) return list_.Mutable(int(k));
      }
      return nullptr;
    };
    (void)list;
    bool server = server_mode_;
    TextItem cert =
        MakeText(p + "/certificate", title_ + " " + n, e->cert,
                 [e, server, required, this](const std::string&) -> std::optional<std::string> {
                   if (server) {
                     if (e->cert.text().empty() && e->cert_path.text().empty()) {
                       return ctx_.T(TextId::kHfCertificateOrPathEmpty);
                     }
                   } else if (e->cert.text().empty()) {
                     return required;
                   }
                   return std::nullopt;
                 });
    cert.lines = 5;
    if (e->domain && !e->cert.text().empty()) {
      cert.helper = ctx_.T(TextId::kHfDomain) + ": " + *e->domain;
    }
    cert.on_edit = [this, e, index] {
      if (tls::Certificate* c = index()) c->set_certificate(e->cert.text());
      e->domain.reset();
      if (!e->cert.text().empty()) {
        runtime::Spawn(ctx_.loop, lifetime_.Ref(), LookUpDomain(e, e->cert.text()), "cert domain");
      }
    };
    TextItem key =
        MakeText(p + "/key", ctx_.T(TextId::kHfPrivateKeyNumbered) + n, e->key,
                 [e, server, required, this](const std::string&) -> std::optional<std::string> {
                   if (server) {
                     if (e->key.text().empty() && e->key_path.text().empty()) {
                       return ctx_.T(TextId::kHfKeyOrPathEmpty);
                     }
                   } else if (e->key.text().empty()) {
                     return required;
                   }
                   return std::nullopt;
                 });
    key.lines = 5;
    key.helper = ctx_.T(TextId::kHfPrivateKeyPem);
    key.on_edit = [e, index] {
      if (tls::Certificate* c = index()) c->set_key(e->key.text());
    };
    GroupItem line{GroupItem::Kind::kRow};
    line.items = {cert, ActionItem{p + "/remove", ctx_.T(TextId::kHfRemovePrefix) + title_, true,
                                   false, [this, e] {
                                     for (size_t k = 0; k < entries_.size(); ++k) {
                                       if (entries_[k] != e) continue;
                                       if (int(k) < list_.size()) list_.DeleteSubrange(int(k), 1);
                                       entries_.erase(entries_.begin() + long(k));
                                       break;
                                     }
                                     ctx_.Changed();
                                   }}};
    tile.items.push_back(line);
    tile.items.push_back(key);
    if (server_mode_) {
      TextItem cp =
          MakeText(p + "/certificate-file-path",
                   title_ + " " + n + ctx_.T(TextId::kHfFilePathSuffix), e->cert_path, nullptr);
      cp.helper = ctx_.T(TextId::kHfServerCertPathHelp);
      cp.on_edit = [e, index] {
        if (tls::Certificate* c = index()) c->set_certificate_filepath(e->cert_path.text());
      };
      TextItem kp = MakeText(p + "/key-file-path",
                             ctx_.T(TextId::kHfKeyNumbered) + n + ctx_.T(TextId::kHfFilePathSuffix),
                             e->key_path, nullptr);
      kp.helper = ctx_.T(TextId::kHfServerKeyPathHelp);
      kp.on_edit = [e, index] {
        if (tls::Certificate* c = index()) c->set_key_filepath(e->key_path.text());
      };
      tile.items.push_back(cp);
      tile.items.push_back(kp);
    }
  }
  if (!entries_.empty()) tile.items.push_back(NoteItem{"", NoteItem::Style::kMuted});
  GroupItem gen{GroupItem::Kind::kRow};
  TextItem domain = MakeText(prefix_ + "/domain", ctx_.T(TextId::kHfDomain), domain_, nullptr);
  domain.helper = ctx_.T(TextId::kHfGenerateSelfSigned);
  domain.enabled = !busy_;
  if (domain_error_) domain.state->error = domain_error_;
  gen.items = {domain, ActionItem{prefix_ + "/generate", ctx_.T(TextId::kHfGenerateSelfSigned),
                                  !busy_, busy_, [this] { Generate(); }}};
  tile.items.push_back(gen);
  tile.items.push_back(GroupItem{GroupItem::Kind::kDivider, "", ctx_.T(TextId::kHfOr)});
  tile.items.push_back(ActionItem{prefix_ + "/add", ctx_.T(TextId::kAdd), true, false, [this] {
                                    list_.Add();
                                    entries_.push_back(std::make_shared<Entry>());
                                    ctx_.Changed();
                                  }});
  return {tile};
}

// --- TLS
// ------------------------------------------------------------------------------------------

TlsSection::TlsSection(std::string prefix, tls::TlsConfig& m, bool show_next_protocol,
                       bool server_mode, const FormContext& ctx)
    : prefix_(std::move(prefix)),
      m_(m),
      show_next_protocol_(show_next_protocol),
      server_mode_(server_mode),
      ctx_(ctx),
      server_name_(m.server_name()),
      next_protocol_(Join(m.next_protocol())),
      pinned_(m.pinned_peer_certificate_chain_sha256_size()
                  ? ToHex(m.pinned_peer_certificate_chain_sha256(0))
                  : std::string()),
      fingerprint_(m.imitate()),
      ech_config_(ToHex(m.ech_config())),
      ech_key_(ToHex(m.ech_key())) {
  for (const std::string& ca : m_.root_cas()) root_cas_.emplace_back(ca);
  certificates_ = std::make_unique<CertificateCollection>(
      prefix_ + "/certificates", ctx_.T(TextId::kHfCertificate),
      ctx_.T(TextId::kHfCertificateDescription), *m_.mutable_certificates(), server_mode_, ctx_);
  if (server_mode_) {
    issue_cas_ = std::make_unique<CertificateCollection>(
        prefix_ + "/issue-cas", ctx_.T(TextId::kHfIssueCa), ctx_.T(TextId::kHfIssueCaDescription),
        *m_.mutable_issue_cas(), server_mode_, ctx_);
  }
}

TlsSection::~TlsSection() = default;

void TlsSection::GenerateEch() {
  if (Trim(ech_domain_.text()).empty()) {
    ech_domain_error_ = ctx_.T(TextId::kHfFieldRequired);
    ctx_.Changed();
    return;
  }
  ech_domain_error_.reset();
  runtime::Spawn(ctx_.loop, lifetime_.Ref(), RunGenerateEch(ech_domain_.text()), "generate ech");
}

runtime::Task<void> TlsSection::RunGenerateEch(std::string domain) {
  if (!ctx_.api) co_return;
  quarl::Result<kivo::api::GenerateECHResponse> r = co_await ctx_.api->generateECHResponse(domain);
  if (r) {
    ech_config_.Set(ToHex(r->config()));
    ech_key_.Set(ToHex(r->key()));
  } else {
    utils::Logger().E("generate ECH config", r.error().Message());
    ech_domain_error_ = r.error().Message();
  }
  ctx_.Changed();
}

Items TlsSection::Build() {
  const std::string& p = prefix_;
  auto* m = &m_;
  const FormContext* ctx = &ctx_;
  GroupItem frame{GroupItem::Kind::kFrame};
  Items& items = frame.items;
  if (!server_mode_) {
    items.push_back(MakeText(p + "/server-name", ctx_.T(TextId::kHfServerName), server_name_,
                             WriteIfChanged(server_name_, nullptr,
                                            [m](const std::string& t) { m->set_server_name(t); })));
  }
  if (show_next_protocol_) {
    TextItem next = MakeText(p + "/next-protocol", ctx_.T(TextId::kHfNextProtocol), next_protocol_,
                             WriteIfChanged(next_protocol_, nullptr, [m](const std::string& t) {
                               m->clear_next_protocol();
                               if (t.empty()) return;
                               for (const std::string& part : SplitAll(t))
                                 m->add_next_protocol(part);
                             }));
    next.hint = "h2,http/1.1";
    items.push_back(next);
  }
  certificates_->SetSectionError(missing_cert_error_);
  for (auto& i : certificates_->Build()) items.push_back(i);

  GroupItem roots{GroupItem::Kind::kCollapsible};
  roots.path = p + "/root-cas";
  roots.title = ctx_.T(TextId::kHfRootCa);
  roots.subtitle = ctx_.T(TextId::kHfVerifyPeerCertificate);
  roots.expanded = root_expanded_;
  roots.on_expand = [this](bool open) {
    root_expanded_ = open;
    ctx_.Changed();
  };
  for (size_t i = 0; i < root_cas_.size(); ++i) {
    TextItem field =
        MakeText(p + "/root-cas/" + std::to_string(i),
                 ctx_.T(TextId::kHfRootCa) + " " + std::to_string(i + 1), root_cas_[i], nullptr);
    field.lines = 5;
    field.on_edit = [this] { root_cas_dirty_ = true; };
    if (root_cas_.size() > 1) {
      GroupItem line{GroupItem::Kind::kRow};
      line.items = {field, ActionItem{p + "/root-cas/" + std::to_string(i) + "/remove",
                                      ctx_.T(TextId::kHfRemoveRootCa), true, false, [this, i] {
                                        root_cas_.erase(root_cas_.begin() + long(i));
                                        root_cas_dirty_ = true;
                                        ctx_.Changed();
                                      }}};
      roots.items.push_back(line);
    } else {
      roots.items.push_back(field);
    }
  }
  roots.items.push_back(
      ActionItem{p + "/root-cas/add", ctx_.T(TextId::kHfAddRootCa), true, false, [this] {
                   root_cas_.emplace_back("");
                   root_cas_dirty_ = true;
                   ctx_.Changed();
                 }});
  // Written when the form validates: the non-empty texts, in order.
  TextItem roots_check;
  roots_check.path = p + "/root-cas/check";
  roots_check.hidden = true;
  roots_check.state = std::make_shared<TextState>();
  roots_check.rule = [this, m](const std::string&) -> std::optional<std::string> {
    if (!root_cas_dirty_ || root_cas_.empty()) return std::nullopt;
    m->clear_root_cas();
    for (const TrackedText& t : root_cas_) {
      if (!t.text().empty()) m->add_root_cas(t.text());
    }
    return std::nullopt;
  };
  roots.items.push_back(roots_check);
  items.push_back(roots);

  if (issue_cas_) {
    for (auto& i : issue_cas_->Build()) items.push_back(i);
  }
  items.push_back(WithHelper(
      MakeText(p + "/sha256", "SHA256(hex)", pinned_,
               WriteIfChanged(pinned_, HexCheck(ctx_.T(TextId::kHfInvalid)),
                              [m](const std::string& t) {
                                m->clear_pinned_peer_certificate_chain_sha256();
                                if (!t.empty()) {
                                  m->add_pinned_peer_certificate_chain_sha256(*FromHex(t));
                                }
                              })),
      ctx_.T(TextId::kHfVerifyPeerCertificate), 2));
  if (!server_mode_) {
    items.push_back(ToggleItem{p + "/allow-insecure", ctx_.T(TextId::kHfAllowInsecure), "",
                               m_.allow_insecure(), [m](bool v) { m->set_allow_insecure(v); }});
  }
  items.push_back(ToggleItem{p + "/disable-system-root", ctx_.T(TextId::kHfDisableSystemRootCas),
                             "", m_.disable_system_root(),
                             [m](bool v) { m->set_disable_system_root(v); }});
  items.push_back(ToggleItem{p + "/enable-session-resumption", ctx_.T(TextId::kHfSessionResumption),
                             "", m_.enable_session_resumption(),
                             [m](bool v) { m->set_enable_session_resumption(v); }});
  if (server_mode_) {
    items.push_back(ToggleItem{
        p + "/verify-client-certificate", ctx_.T(TextId::kHfVerifyClientCert), "",
        m_.verify_client_certificate(), [m](bool v) { m->set_verify_client_certificate(v); }});
    items.push_back(WithHelper(
        MakeText(p + "/ech-key", ctx_.T(TextId::kHfEchKey), ech_key_,
                 WriteIfChanged(ech_key_, HexCheck(ctx_.T(TextId::kHfInvalidHex)),
                                [m](const std::string& t) { m->set_ech_key(*FromHex(t)); })),
        ctx_.T(TextId::kHfServerEchKey), 3));
  }
  items.push_back(WithHelper(
      MakeText(p + "/ech-config", ctx_.T(TextId::kHfEchConfig), ech_config_,
               WriteIfChanged(ech_config_, HexCheck(ctx_.T(TextId::kHfInvalidHex)),
                              [m](const std::string& t) { m->set_ech_config(*FromHex(t)); })),
      ctx_.T(TextId::kHfClientEch)));
  if (!server_mode_) {
    items.push_back(ToggleItem{p + "/enable-ech", ctx_.T(TextId::kHfLookupEch),
                               ctx_.T(TextId::kHfLookupEchHelp), m_.enable_ech(),
                               [m](bool v) { m->set_enable_ech(v); }});
  } else {
    GroupItem ech{GroupItem::Kind::kFrame};
    TextItem domain =
        MakeText(p + "/ech-domain", ctx_.T(TextId::kHfEchDomain), ech_domain_, nullptr);
    domain.helper = ctx_.T(TextId::kHfOuterSni);
    if (ech_domain_error_) domain.state->error = ech_domain_error_;
    ech.items = {domain, ActionItem{p + "/generate-ech", ctx_.T(TextId::kHfGenerateEch), true,
                                    false, [this] { GenerateEch(); }}};
    items.push_back(ech);
  }
  if (!server_mode_) {
    GroupItem utls{GroupItem::Kind::kFrame};
    utls.title = ctx_.T(TextId::kHfUtlsSettings);
    TextItem fp = MakeText(
        p + "/fingerprint", ctx_.T(TextId::kHfFingerprint), fingerprint_,
        WriteIfChanged(fingerprint_, nullptr, [m](const std::string& t) { m->set_imitate(t); }));
    fp.helper = ctx_.T(TextId::kHfUtlsPresetHelp);
    ChoiceItem alpn{p + "/force-alpn", "ALPN", {}, tls::ForceALPN_Name(m_.force_alpn()), nullptr};
    const auto* e = tls::ForceALPN_descriptor();
    for (int i = 0; i < e->value_count(); ++i) {
      const std::string name = e->value(i)->name();
      std::string label = name;
      if (name == "TRANSPORT_PREFERENCE_TAKE_PRIORITY")
        label = ctx_.T(TextId::kHfTransportPreference);
      if (name == "NO_ALPN") label = ctx_.T(TextId::kHfNoAlpn);
      if (name == "UTLS_PRESET") label = ctx_.T(TextId::kHfUtlsPreset);
      alpn.options.push_back({name, label});
    }
    alpn.set = [m](const std::string& id) {
      tls::ForceALPN v;
      if (tls::ForceALPN_Parse(id, &v)) m->set_force_alpn(v);
    };
    utls.items = {fp, alpn,
                  ToggleItem{p + "/no-sni", ctx_.T(TextId::kHfNoSni), "", m_.nosni(),
                             [m](bool v) { m->set_nosni(v); }}};
    items.push_back(utls);
  }
  // A server presents a certificate of its own or issues them: one of the two lists is needed.
  TextItem cert_check;
  cert_check.path = p + "/certificate-check";
  cert_check.hidden = true;
  cert_check.state = std::make_shared<TextState>();
  const bool server = server_mode_;
  cert_check.rule = [this, m, server, ctx](const std::string&) -> std::optional<std::string> {
    std::optional<std::string> e;
    if (server && m->certificates_size() == 0 && m->issue_cas_size() == 0) {
      e = ctx_.T(TextId::kHfCertOrIssueCa);
    }
    if (e != missing_cert_error_) {
      missing_cert_error_ = e;
      ctx->Changed();
    }
    return e;
  };
  items.push_back(cert_check);
  return {frame};
}

// --- REALITY
// --------------------------------------------------------------------------------------

RealitySection::RealitySection(std::string prefix,
                               kivo::transport::security::reality::RealityConfig& m,
                               bool server_mode, const FormContext& ctx)
    : prefix_(std::move(prefix)),
      m_(m),
      server_mode_(server_mode),
      ctx_(ctx),
      server_name_(m.server_name()),
      fingerprint_(m.fingerprint()),
      public_key_(m.public_key().empty() ? m.pbk() : ToBase64Url(m.public_key())),
      private_key_(m.private_key().empty() ? std::string() : ToBase64Url(m.private_key())),
      short_id_(m.short_id().empty() ? m.sid() : ToHex(m.short_id())),
      spider_x_(m.spider_x()),
      dest_(m.dest()) {
  if (server_mode_) {
    if (m_.short_ids_size() == 0) m_.add_short_ids("");
    if (m_.server_names_size() == 0) m_.add_server_names("");
    for (const std::string& s : m_.short_ids()) short_ids_.emplace_back(ToHex(s));
    for (const std::string& s : m_.server_names()) server_names_.emplace_back(s);
  }
}

void RealitySection::GenerateKeyPair() {
  runtime::Spawn(ctx_.loop, lifetime_.Ref(), RunGenerate(), "generate x25519");
}

runtime::Task<void> RealitySection::RunGenerate() {
  if (!ctx_.api) co_return;
  quarl::Result<kivo::api::GenerateX25519KeyPairResponse> r =
      co_await ctx_.api->generateX25519KeyPair();
  if (!r) co_return;  // both fields stay as they are
  public_key_.Set(r->pub());
  private_key_.Set(r->pri());
  ctx_.Changed();
}

Items RealitySection::Build() {
  const std::string& p = prefix_;
  auto* m = &m_;
  const bool server = server_mode_;
  const std::string empty = ctx_.T(TextId::kHfEmpty);
  const std::string required = ctx_.T(TextId::kHfFieldRequired);
  auto key_rule = [empty, this](bool empty_ok) {
    return [empty, empty_ok, this](const std::string& text) -> std::optional<std::string> {
      if (text.empty()) {
        if (empty_ok) return std::nullopt;
        return empty;
      }
      auto bytes = FromBase64Any(Trim(text));
      if (!bytes) return ctx_.T(TextId::kHfInvalidBase64Url) + bytes.error().Message();
      return std::nullopt;
    };
  };
  GroupItem frame{GroupItem::Kind::kFrame};
  Items& items = frame.items;
  items.push_back(
      WithHelper(MakeText(p + "/server-name", ctx_.T(TextId::kHfServerName), server_name_,
                          WriteIfChanged(server_name_, nullptr,
                                         [m](const std::string& t) { m->set_server_name(t); })),
                 ctx_.T(TextId::kHfClientOnly)));
  items.push_back(MakeText(
      p + "/fingerprint", ctx_.T(TextId::kHfFingerprint), fingerprint_,
      WriteIfChanged(fingerprint_, nullptr, [m](const std::string& t) { m->set_fingerprint(t); })));
  TextItem pub = MakeText(p + "/public-key", ctx_.T(TextId::kHfRealityPublicKey), public_key_,
                          WriteIfChanged(public_key_, key_rule(server), [m](const std::string& t) {
                            if (t.empty()) return;  // server mode: left as it is
                            m->set_public_key(*FromBase64Any(Trim(t)));
                          }));
  pub.lines = 2;
  items.push_back(pub);
  if (server) {
    TextItem pri = MakeText(
        p + "/private-key", ctx_.T(TextId::kHfRealityPrivateKey), private_key_,
        WriteIfChanged(private_key_, key_rule(false),
                       [m](const std::string& t) { m->set_private_key(*FromBase64Any(Trim(t))); }));
    pri.lines = 2;
    items.push_back(pri);
    items.push_back(ActionItem{p + "/generate", ctx_.T(TextId::kHfGenerate), true, false,
                               [this] { GenerateKeyPair(); }});
  }
  // The core reads the text as whole hexadecimal bytes, at most eight, and refuses the node else.
  auto short_id_rule = [this](const std::string& t) -> std::optional<std::string> {
    if (t.empty()) return std::nullopt;
    if (t.size() > 16) return ctx_.T(TextId::kHfInvalid);
    if (t.size() % 2 != 0 || !FromHex(t)) return ctx_.T(TextId::kHfInvalidHex);
    return std::nullopt;
  };
  items.push_back(WithHelper(MakeText(p + "/short-id", ctx_.T(TextId::kHfShortIdHex), short_id_,
                                      WriteIfChanged(short_id_, short_id_rule,
                                                     [m](const std::string& t) {
                                                       // The core takes the bytes before the text:
                                                       // stale bytes would keep the short id the
                                                       // node had.
                                                       m->set_sid(t);
                                                       m->clear_short_id();
                                                     })),
                             ctx_.T(TextId::kHfClientOnly)));
  items.push_back(MakeText(p + "/spider-x", "SpiderX", spider_x_,
                           WriteIfChanged(
                               spider_x_,
                               [this](const std::string& t) -> std::optional<std::string> {
                                 if (!t.empty() && t[0] != '/') return ctx_.T(TextId::kHfInvalid);
                                 return std::nullopt;
                               },
                               [m](const std::string& t) { m->set_spider_x(t); })));
  if (server) {
    // Short IDs.
    GroupItem ids{GroupItem::Kind::kCollapsible};
    ids.path = p + "/short-ids";
    ids.title = ctx_.T(TextId::kHfShortIds);
    if (short_ids_error_) {
      ids.subtitle = *short_ids_error_;
      ids.subtitle_is_error = true;
    }
    ids.expanded = short_ids_expanded_;
    ids.on_expand = [this, required](bool open) {
      short_ids_expanded_ = open;
      if (!open) {
        bool bad = short_ids_.empty();
        for (const auto& t : short_ids_) bad = bad || t.text().empty();
        short_ids_error_ = bad ? std::optional<std::string>(required) : std::nullopt;
      }
      ctx_.Changed();
    };
    for (size_t i = 0; i < short_ids_.size(); ++i) {
      TextItem f = MakeText(
          p + "/short-ids/" + std::to_string(i), "Short ID " + std::to_string(i + 1), short_ids_[i],
          [m, i, required, this](const std::string& t) -> std::optional<std::string> {
            if (t.empty()) return required;
            if (t.size() > 16) return ctx_.T(TextId::kHfInvalid);
            std::string padded = t + std::string(16 - t.size(), '0');
            auto bytes = FromHex(padded);
            if (!bytes) return ctx_.T(TextId::kHfInvalidHex);
            if (int(i) < m->short_ids_size()) m->set_short_ids(int(i), *bytes);
            return std::nullopt;
          });
      f.helper = ctx_.T(TextId::kHfHexEncoded);
      f.hint = "0";
      if (short_ids_.size() > 1) {
        GroupItem line{GroupItem::Kind::kRow};
        line.items = {f, ActionItem{p + "/short-ids/" + std::to_string(i) + "/remove",
                                    ctx_.T(TextId::kHfRemoveShortId), true, false, [this, i] {
                                      short_ids_.erase(short_ids_.begin() + long(i));
                                      m_.mutable_short_ids()->DeleteSubrange(int(i), 1);
                                      ctx_.Changed();
                                    }}};
        ids.items.push_back(line);
      } else {
        ids.items.push_back(f);
      }
    }
    ids.items.push_back(
        ActionItem{p + "/short-ids/add", ctx_.T(TextId::kHfAddShortId), true, false, [this] {
                     m_.add_short_ids("");
                     short_ids_.emplace_back("");
                     ctx_.Changed();
                   }});
    items.push_back(ids);
    // Server names.
    GroupItem names{GroupItem::Kind::kCollapsible};
    names.path = p + "/server-names";
    names.title = ctx_.T(TextId::kHfServerNames);
    names.subtitle =
        server_names_error_ ? *server_names_error_ : ctx_.T(TextId::kHfRealityServerNamesHelp);
    names.subtitle_is_error = server_names_error_.has_value();
    names.expanded = server_names_expanded_;
    names.on_expand = [this, required](bool open) {
      server_names_expanded_ = open;
      if (!open) {
        bool bad = server_names_.empty();
        for (const auto& t : server_names_) bad = bad || t.text().empty();
        server_names_error_ = bad ? std::optional<std::string>(required) : std::nullopt;
      }
      ctx_.Changed();
    };
    for (size_t i = 0; i < server_names_.size(); ++i) {
      TextItem f =
          MakeText(p + "/server-names/" + std::to_string(i),
                   ctx_.T(TextId::kHfServerName) + " " + std::to_string(i + 1), server_names_[i],
                   [m, i, required, this](const std::string& t) -> std::optional<std::string> {
                     if (t.empty()) return required;
                     if (!common::isDomain(t)) return ctx_.T(TextId::kHfInvalid);
                     if (int(i) < m->server_names_size()) m->set_server_names(int(i), t);
                     return std::nullopt;
                   });
      f.helper = ctx_.T(TextId::kHfDomainForServer);
      if (server_names_.size() > 1) {
        GroupItem line{GroupItem::Kind::kRow};
        line.items = {f, ActionItem{p + "/server-names/" + std::to_string(i) + "/remove",
                                    ctx_.T(TextId::kHfRemoveServerName), true, false, [this, i] {
                                      server_names_.erase(server_names_.begin() + long(i));
                                      m_.mutable_server_names()->DeleteSubrange(int(i), 1);
                                      ctx_.Changed();
                                    }}};
        names.items.push_back(line);
      } else {
        names.items.push_back(f);
      }
    }
    names.items.push_back(
        ActionItem{p + "/server-names/add", ctx_.T(TextId::kHfAddServerName), true, false, [this] {
                     m_.add_server_names("");
                     server_names_.emplace_back("");
                     ctx_.Changed();
                   }});
    items.push_back(names);
    TextItem dest = MakeText(
        p + "/dest", ctx_.T(TextId::kHfDestination), dest_,
        WriteIfChanged(dest_, NotEmpty(required), [m](const std::string& t) { m->set_dest(t); }));
    dest.helper = ctx_.T(TextId::kHfDestinationHelp);
    items.push_back(dest);
  }
  return {frame};
}

}  // namespace corvane::outbound_handler_form
