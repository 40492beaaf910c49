#include "ui/widgets/outbound_handler_form/hysteria_sections.h"

#include "ui/widgets/outbound_handler_form/codec.h"
#include "ui/widgets/outbound_handler_form/security_sections.h"

namespace corvane::outbound_handler_form {

namespace hy = kivo::proxy::hysteria;
using l10n::TextId;

namespace {

constexpr uint64_t kMiB = 1048576;

std::string WindowText(uint32_t older_mib, uint64_t bytes) {
  return std::to_string(older_mib != 0 ? uint64_t(older_mib) * kMiB : bytes);
}

// A window typed into its field: the number of bytes, 0 for an empty or unreadable text.
uint64_t WindowBytes(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return 0;
  return uint64_t(IntegerIn(t, 0, INT64_MAX).value_or(0));
}

// A timer field that is empty, or shows the 0 of a stored configuration that leaves the timer to
// the core: both mean "not set", and refusing the 0 would block saving an untouched node.
bool UnsetTimer(const std::string& text) {
  const std::string t = Trim(text);
  return t.empty() || t == "0";
}

}  // namespace

std::string bandwidthMbpsText(uint32_t older_mbytes, uint32_t mbps) {
  if (mbps != 0) return std::to_string(mbps);
  if (older_mbytes != 0) return std::to_string(uint64_t(older_mbytes) * 8);
  return "";
}

void CommitHysteria(const google::protobuf::Message& edited, google::protobuf::Message& out) {
  std::unique_ptr<google::protobuf::Message> copy(edited.New());
  copy->CopyFrom(edited);
  const auto* d = copy->GetDescriptor();
  const auto* r = copy->GetReflection();
  const auto* out_r = out.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    if (!out_r->HasField(out, f) && r->HasField(*copy, f) &&
        r->GetMessage(*copy, f).ByteSizeLong() == 0) {
      r->ClearField(copy.get(), f);
    }
  }
  if (copy->SerializeAsString() != out.SerializeAsString()) out.CopyFrom(*copy);
}

HysteriaSection::HysteriaSection(std::string prefix, hy::QuicConfig& quic,
                                 kivo::transport::security::tls::TlsConfig& tls,
                                 hy::BandwidthConfig& bandwidth, hy::ObfsConfig& obfs,
                                 bool server_mode, const FormContext& ctx)
    : prefix_(std::move(prefix)), quic_(quic), bw_(bandwidth), obfs_(obfs), ctx_(ctx) {
  isw_ = TrackedText(WindowText(quic_.initial_stream_receive_window(),
                                quic_.initial_stream_receive_window_bytes()));
  msw_ = TrackedText(
      WindowText(quic_.max_stream_receive_window(), quic_.max_stream_receive_window_bytes()));
  icw_ = TrackedText(WindowText(quic_.initial_connection_receive_window(),
                                quic_.initial_connection_receive_window_bytes()));
  mcw_ = TrackedText(WindowText(quic_.max_connection_receive_window(),
                                quic_.max_connection_receive_window_bytes()));
  idle_ = TrackedText(std::to_string(quic_.max_idle_timeout()));
  keep_alive_ = TrackedText(std::to_string(quic_.keep_alive_period()));
  tx_ = TrackedText(bandwidthMbpsText(bw_.max_tx(), bw_.max_tx_mbps()));
  rx_ = TrackedText(bandwidthMbpsText(bw_.max_rx(), bw_.max_rx_mbps()));
  salamander_ = TrackedText(obfs_.has_salamander() ? obfs_.salamander().password() : "");
  tls_section_ = std::make_unique<TlsSection>(prefix_ + "/tls", tls, false, server_mode, ctx_);
}

HysteriaSection::~HysteriaSection() = default;

Items HysteriaSection::Build() {
  const std::string& p = prefix_;
  auto* q = &quic_;
  auto* bw = &bw_;
  auto* obfs = &obfs_;
  const std::string invalid = ctx_.T(TextId::kHfInvalidNumber);
  auto digits = [invalid](const std::string& t) -> std::optional<std::string> {
    if (Trim(t).empty() || IntegerIn(Trim(t), 0, INT64_MAX)) return std::nullopt;
    return invalid;
  };
  // A window: written at every change, in bytes, with the older field cleared.
  auto window = [&](const std::string& path, std::string label, TrackedText& t,
                    void (hy::QuicConfig::*set_bytes)(uint64_t),
                    void (hy::QuicConfig::*set_older)(uint32_t)) {
    TextItem item = MakeText(p + path, std::move(label), t, digits);
    item.hint = "Byte";
    auto state = t.state;
    item.on_edit = [q, state, set_bytes, set_older] {
      (q->*set_bytes)(WindowBytes(state->text));
      (q->*set_older)(0);
    };
    return item;
  };
  GroupItem row1{GroupItem::Kind::kRow}, row2{GroupItem::Kind::kRow}, row3{GroupItem::Kind::kRow},
      row4{GroupItem::Kind::kRow};
  row1.items = {window("/initial-stream-receive-window", ctx_.T(TextId::kHfInitialStreamWindow),
                       isw_, &hy::QuicConfig::set_initial_stream_receive_window_bytes,
                       &hy::QuicConfig::set_initial_stream_receive_window),
                window("/max-stream-receive-window", ctx_.T(TextId::kHfMaxStreamWindow), msw_,
                       &hy::QuicConfig::set_max_stream_receive_window_bytes,
                       &hy::QuicConfig::set_max_stream_receive_window)};
  row2.items = {window("/initial-connection-receive-window", ctx_.T(TextId::kHfInitialConnWindow),
                       icw_, &hy::QuicConfig::set_initial_connection_receive_window_bytes,
                       &hy::QuicConfig::set_initial_connection_receive_window),
                window("/max-connection-receive-window", ctx_.T(TextId::kHfMaxConnWindow), mcw_,
                       &hy::QuicConfig::set_max_connection_receive_window_bytes,
                       &hy::QuicConfig::set_max_connection_receive_window)};

  TextItem idle =
      MakeText(p + "/max-idle-timeout", ctx_.T(TextId::kHfMaxIdleTimeout), idle_,
               WriteIfChanged(
                   idle_,
                   [](const std::string& t) -> std::optional<std::string> {
                     if (UnsetTimer(t) || IntegerIn(Trim(t), 4, 120)) {
                       return std::nullopt;
                     }
                     return "需在[4, 120]之间";
                   },
                   [q](const std::string& t) {
                     q->set_max_idle_timeout(uint32_t(IntegerIn(Trim(t), 4, 120).value_or(0)));
                   }));
  idle.hint = "s";
  const std::string keep_range = ctx_.T(TextId::kHfKeepAliveRange);
  TextItem keep =
      MakeText(p + "/keep-alive-period", ctx_.T(TextId::kHfKeepAlivePeriod), keep_alive_,
               WriteIfChanged(
                   keep_alive_,
                   [keep_range](const std::string& t) -> std::optional<std::string> {
                     if (UnsetTimer(t) || IntegerIn(Trim(t), 2, 60)) {
                       return std::nullopt;
                     }
                     return keep_range;
                   },
                   [q](const std::string& t) {
                     if (Trim(t).empty()) q->set_keep_alive_period(0);
                   }));
  keep.hint = "s";
  auto keep_state = keep_alive_.state;
  keep.on_edit = [q, keep_state] {
    const std::string t = Trim(keep_state->text);
    q->set_keep_alive_period(
        t.empty() ? 0 : uint32_t(IntegerIn(t, 0, kU32Max).value_or(q->keep_alive_period())));
  };
  row3.items = {idle, keep};

  auto bandwidth = [&](const std::string& path, std::string label, TrackedText& t,
                       void (hy::BandwidthConfig::*set_mbps)(uint32_t),
                       void (hy::BandwidthConfig::*set_older)(uint32_t)) {
    TextItem item =
        MakeText(p + path, std::move(label), t,
                 WriteIfChanged(
                     t,
                     [invalid](const std::string& v) -> std::optional<std::string> {
                       if (Trim(v).empty() || IntegerIn(Trim(v), 0, kU32Max)) {
                         return std::nullopt;
                       }
                       return invalid;
                     },
                     [bw, set_mbps, set_older](const std::string& v) {
                       (bw->*set_mbps)(uint32_t(IntegerIn(Trim(v), 0, kU32Max).value_or(0)));
                       (bw->*set_older)(0);
                     }));
    item.hint = "Mb";
    return item;
  };
  row4.items = {bandwidth("/tx", "Tx", tx_, &hy::BandwidthConfig::set_max_tx_mbps,
                          &hy::BandwidthConfig::set_max_tx),
                bandwidth("/rx", "Rx", rx_, &hy::BandwidthConfig::set_max_rx_mbps,
                          &hy::BandwidthConfig::set_max_rx)};

  TextItem salamander =
      MakeText(p + "/salamander-password", ctx_.T(TextId::kHfSaltedPassword), salamander_,
               WriteIfChanged(salamander_, nullptr, [obfs](const std::string& t) {
                 if (t.empty()) {
                   obfs->Clear();
                 } else {
                   obfs->mutable_salamander()->set_password(t);
                 }
               }));
  salamander.obscured = true;

  ToggleItem pmtud{p + "/disable-path-mtu-discovery", ctx_.T(TextId::kHfDisablePathMtu), "",
                   quic_.disable_path_mtu_discovery(),
                   [q](bool on) { q->set_disable_path_mtu_discovery(on); }};
  ToggleItem parrot{p + "/disable-chrome-parrot", ctx_.T(TextId::kHfDisableQuicFingerprint),
                    ctx_.T(TextId::kHfDisableQuicFingerprintHelp), quic_.disable_chrome_parrot(),
                    [q](bool on) { q->set_disable_chrome_parrot(on); }};
  GroupItem tls{GroupItem::Kind::kCollapsible, p + "/tls-tile", "TLS"};
  tls.expanded = tls_open_;
  tls.on_expand = [this](bool open) { tls_open_ = open; };
  tls.items = tls_section_->Build();
  return {row1, row2, row3, row4, salamander, pmtud, parrot, tls};
}

HysteriaClient::HysteriaClient(hy::Hysteria2ClientConfig& m, const FormContext& ctx)
    : m_(m), edited_(m), ctx_(ctx), auth_(m.auth()) {
  realm_enabled_ = hysteriaRealmEnabled(m_.realm());
  shared_ = std::make_unique<HysteriaSection>(
      "form/hysteria2", *edited_.mutable_quic(), *edited_.mutable_tls_config(),
      *edited_.mutable_bandwidth(), *edited_.mutable_obfs(), false, ctx_);
  if (realm_enabled_) {
    realm_ = std::make_unique<HysteriaRealmConfig>("form/hysteria2/realm", *edited_.mutable_realm(),
                                                   false, ctx_);
  }
}

HysteriaClient::~HysteriaClient() = default;

Items HysteriaClient::Build() {
  auto* e = &edited_;
  TextItem auth =
      MakeText("form/hysteria2/password", ctx_.T(TextId::kHfPassword), auth_,
               WriteIfChanged(auth_, nullptr, [e](const std::string& t) { e->set_auth(t); }));
  GroupItem shared{GroupItem::Kind::kColumn};
  shared.items = shared_->Build();
  Items items{auth, shared,
              ToggleItem{"form/hysteria2/fast-open", ctx_.T(TextId::kHfFastOpen), "",
                         edited_.fast_open(), [e](bool on) { e->set_fast_open(on); }}};
  GroupItem realm{GroupItem::Kind::kDivider, "", "Realm"};
  realm.items.push_back(
      ToggleItem{"form/hysteria2/realm-enabled", "Realm", "", realm_enabled_, [this](bool on) {
                   realm_enabled_ = on;
                   if (on) {
                     realm_ = std::make_unique<HysteriaRealmConfig>(
                         "form/hysteria2/realm", *edited_.mutable_realm(), false, ctx_);
                   } else {
                     realm_.reset();
                     clearRealmConfig(*edited_.mutable_realm());
                   }
                   ctx_.Changed();
                 }});
  if (realm_) {
    Items r = realm_->Build();
    realm.items.insert(realm.items.end(), r.begin(), r.end());
  }
  items.push_back(realm);
  // Runs after every other rule of the section: the edited copy goes into the node.
  TextItem commit;
  commit.path = "form/hysteria2/commit";
  commit.hidden = true;
  commit.state = std::make_shared<TextState>();
  commit.rule = [this](const std::string&) -> std::optional<std::string> {
    CommitHysteria(edited_, m_);
    return std::nullopt;
  };
  items.push_back(commit);
  return items;
}

}  // namespace corvane::outbound_handler_form
