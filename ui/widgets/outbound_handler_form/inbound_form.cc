#include "ui/widgets/outbound_handler_form/inbound_form.h"

#include "ui/widgets/outbound_handler_form/codec.h"
#include "ui/widgets/outbound_handler_form/security_sections.h"
#include "ui/widgets/outbound_handler_form/wireguard_section.h"

#include <algorithm>

namespace corvane::outbound_handler_form {

using common::ProxyProtocolLabel;
using l10n::TextId;
namespace ib = kivo::inbound;

namespace {

// The chip chosen once entry `index` is gone: none when nothing is left or none was chosen, the
// first when the chosen one went, else the same entry, moved up by one when it came after.
std::optional<int> SelectionAfterRemoval(std::optional<int> selected, int index, int remaining) {
  if (remaining == 0 || !selected) return std::nullopt;
  if (*selected == index) return 0;
  return *selected > index ? *selected - 1 : *selected;
}

std::string PortsText(const google::protobuf::RepeatedField<uint32_t>& ports, uint32_t port) {
  std::string out;
  for (uint32_t p : ports) {
    if (!out.empty()) out += ",";
    out += std::to_string(p);
  }
  // A single port of an older inbound shows here, so saving keeps it (as the list).
  if (out.empty() && port != 0) out = std::to_string(port);
  return out;
}

Check PortsCheck(const FormContext& ctx) {
  return [required = ctx.T(TextId::kHfFieldRequired), invalid = ctx.T(TextId::kHfInvalidPort)](
             const std::string& t) -> std::optional<std::string> {
    if (t.empty()) return required;
    if (!common::isValidPorts(t)) return invalid;
    return std::nullopt;
  };
}

std::vector<uint32_t> PortsOf(const std::string& text) {
  std::vector<uint32_t> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (auto v = IntegerIn(piece, 0, 65535)) out.push_back(uint32_t(*v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The edited user first, then the others, without its former and its current name. An editor
// left with neither an account name nor a password holds no user: stored, it would be a user
// whose empty password the server accepts from anyone.
void MergeUsers(const google::protobuf::RepeatedPtrField<kivo::user::UserConfig>& stored,
                const kivo::user::UserConfig& edited, const std::string& first_id, bool had_first,
                google::protobuf::RepeatedPtrField<kivo::user::UserConfig>* out) {
  std::vector<kivo::user::UserConfig> users;
  const bool kept = !edited.id().empty() || !edited.secret().empty();
  if (kept) users.push_back(edited);
  for (int i = 0; i < stored.size(); ++i) {
    if (i == 0 && had_first) continue;
    const auto& u = stored.Get(i);
    if ((kept && u.id() == edited.id()) || (had_first && u.id() == first_id)) continue;
    users.push_back(u);
  }
  out->Clear();
  for (auto& u : users) *out->Add() = std::move(u);
}

std::string TransportLabel(const ib::MultiProxyInboundConfig::Protocol& p) {
  if (p.has_websocket()) return "WS";
  if (p.has_grpc()) return "GRPC";
  if (p.has_http()) return "HTTP";
  if (p.has_httpupgrade()) return "HTTPUPGRADE";
  if (p.has_splithttp()) return "SPLITHTTP";
  return "";
}

std::string SecurityLabel(const ib::MultiProxyInboundConfig::Security& s) {
  if (s.has_tls()) return "TLS";
  if (s.has_reality()) return "Reality";
  return "";
}

}  // namespace

bool IsDuplicateInboundTag(const std::vector<std::string>& taken, const std::string& tag) {
  return std::find(taken.begin(), taken.end(), tag) != taken.end();
}

// --- the protocol chooser ------------------------------------------------------------------------

quarl::Result<std::unique_ptr<ProxyProtocols>> ProxyProtocols::Make(
    std::string prefix, const std::vector<const google::protobuf::Any*>& protocols,
    std::function<bool()> validate, const FormContext& ctx) {
  std::unique_ptr<ProxyProtocols> out(
      new ProxyProtocols(std::move(prefix), std::move(validate), ctx));
  for (const google::protobuf::Any* any : protocols) {
    quarl::Result<ProxyProtocolLabel> label = common::getProtocolTypeFromAny(*any);
    if (!label) return quarl::Err(label.error());
    std::unique_ptr<google::protobuf::Message> m = DefaultServerMessage(*label);
    if (!m) return quarl::Err(quarl::errors::New("unsupported protocol: " + any->type_url()));
    m->Clear();
    const std::string& url = any->type_url();
    if (url.substr(url.rfind('/') + 1) != m->GetDescriptor()->full_name() ||
        !m->ParseFromString(any->value())) {
      return quarl::Err(quarl::errors::New("cannot read the settings of " + url));
    }
    Entry e{*label, std::move(m), {}, any};
    e.stored_bytes = e.message->SerializeAsString();
    out->entries_.push_back(std::move(e));
  }
  if (out->entries_.empty()) {
    out->entries_.push_back({ProxyProtocolLabel::hysteria2,
                             DefaultServerMessage(ProxyProtocolLabel::hysteria2),
                             {},
                             nullptr});
  }
  out->MakeSection();
  return out;
}

void ProxyProtocols::MakeSection() {
  section_ = MakeServerSection(entries_[selected_].label, *entries_[selected_].message, ctx_);
}

bool ProxyProtocols::Select(ProxyProtocolLabel label) {
  if (validate_ && !validate_()) {
    ctx_.Changed();
    return false;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].label == label) {
      selected_ = i;
      MakeSection();
      ctx_.Changed();
      return true;
    }
  }
  return false;
}

void ProxyProtocols::Add(ProxyProtocolLabel label) {
  for (const Entry& e : entries_) {
    if (e.label == label) return;
  }
  auto m = DefaultServerMessage(label);
  if (!m) return;
  entries_.push_back({label, std::move(m), {}, nullptr});
  ctx_.Changed();
}

void ProxyProtocols::Remove(ProxyProtocolLabel label) {
  if (entries_.size() < 2) return;
  const ProxyProtocolLabel current = selected();
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.label == label; });
  if (it == entries_.end()) return;
  entries_.erase(it);
  if (label == current) {
    selected_ = 0;
  } else {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].label == current) selected_ = i;
    }
  }
  MakeSection();
  ctx_.Changed();
}

Items ProxyProtocols::Build() {
  const std::string& p = prefix_;
  ChoiceItem chips{p + "/selected", "", {}, {}, nullptr};
  for (const Entry& e : entries_) {
    chips.options.push_back({std::string(common::ProxyProtocolLabelName(e.label)),
                             std::string(common::ProxyProtocolLabelText(e.label))});
  }
  chips.selected = std::string(common::ProxyProtocolLabelName(selected()));
  chips.set = [this](const std::string& id) {
    for (ProxyProtocolLabel l : ServerProtocols()) {
      if (common::ProxyProtocolLabelName(l) == id && l != selected()) Select(l);
    }
  };
  GroupItem row{GroupItem::Kind::kRow};
  row.items.push_back(chips);
  if (entries_.size() >= 2) {
    row.items.push_back(ActionItem{p + "/remove", ctx_.T(TextId::kHfRemoveProtocol), true, false,
                                   [this] { Remove(selected()); }});
  }
  ChoiceItem add{p + "/add", ctx_.T(TextId::kAdd), {}, "", [this](const std::string& id) {
                   for (ProxyProtocolLabel l : ServerProtocols()) {
                     if (common::ProxyProtocolLabelName(l) == id) Add(l);
                   }
                 }};
  for (ProxyProtocolLabel l : ServerProtocols()) {
    if (std::none_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.label == l; })) {
      add.options.push_back({std::string(common::ProxyProtocolLabelName(l)),
                             std::string(common::ProxyProtocolLabelText(l))});
    }
  }
  if (!add.options.empty()) row.items.push_back(add);
  GroupItem section{GroupItem::Kind::kColumn};
  section.items = section_->Build();
  return {row, section};
}

std::vector<google::protobuf::Any> ProxyProtocols::formData() const {
  std::vector<google::protobuf::Any> out;
  for (const Entry& e : entries_) {
    if (e.stored && e.message->SerializeAsString() == e.stored_bytes) {
      out.push_back(*e.stored);
    } else {
      out.emplace_back().PackFrom(*e.message);
    }
  }
  return out;
}

// --- the normal inbound --------------------------------------------------------------------------

InboundForm::InboundForm(const ib::ProxyInboundConfig& config, const FormContext& ctx)
    : config_(config), ctx_(ctx) {
  name_ = TrackedText(config_.tag());
  address_ = TrackedText(config_.address());
  ports_ = TrackedText(PortsText(config_.ports(), config_.port()));
  if (config_.users_size() > 0) {
    user_ = config_.users(0);
    first_user_id_ = user_.id();
  }
  user_editor_ = std::make_unique<UserEditor>("form/inbound/user", user_, ctx_);
  transport_ = std::make_unique<TransportChooser>(
      config_.has_transport() ? &config_.transport() : nullptr, true, ctx_);
}

quarl::Result<std::unique_ptr<InboundForm>> InboundForm::Make(const ib::ProxyInboundConfig& config,
                                                              const FormContext& ctx) {
  std::unique_ptr<InboundForm> f(new InboundForm(config, ctx));
  std::vector<const google::protobuf::Any*> list;
  for (const auto& a : f->config_.protocols()) list.push_back(&a);
  if (f->config_.has_protocol()) list.push_back(&f->config_.protocol());
  InboundForm* self = f.get();
  auto chooser = ProxyProtocols::Make(
      "form/inbound/protocols", list, [self] { return ValidateItems(self->Build()); }, ctx);
  if (!chooser) return quarl::Err(chooser.error());
  f->protocols_ = std::move(*chooser);
  return f;
}

Items InboundForm::Build() {
  TextItem name = MakeText("form/inbound/name", ctx_.l10n.name(), name_,
                           NotEmpty(ctx_.T(TextId::kHfFieldRequired)));
  TextItem address =
      MakeText("form/inbound/address", ctx_.T(TextId::kHfAddress), address_, nullptr);
  address.hint = "0.0.0.0";
  TextItem ports = MakeText("form/inbound/port", ctx_.T(TextId::kHfPort), ports_, PortsCheck(ctx_));
  ports.hint = "443,4431,4432";
  Items items{NoteItem{ctx_.T(TextId::kHfNormalInboundIntro), NoteItem::Style::kMuted}, name,
              address, ports};
  for (Item& i : user_editor_->Build()) items.push_back(std::move(i));
  GroupItem protocols{GroupItem::Kind::kDivider, "", ctx_.T(TextId::kHfProxyProtocol)};
  protocols.items = protocols_->Build();
  items.push_back(protocols);
  GroupItem stream{GroupItem::Kind::kDivider, "", ctx_.T(TextId::kHfStream)};
  stream.items = transport_->Build();
  items.push_back(stream);
  return items;
}

std::optional<ib::ProxyInboundConfig> InboundForm::formData() {
  if (!ValidateItems(Build())) return std::nullopt;
  ib::ProxyInboundConfig out = config_;
  out.set_tag(name_.text());
  out.set_address(address_.text());
  out.clear_port();
  out.clear_ports();
  for (uint32_t p : PortsOf(ports_.text())) out.add_ports(p);
  out.clear_protocol();
  out.clear_protocols();
  for (auto& a : protocols_->formData()) *out.add_protocols() = std::move(a);
  kivo::transport::TransportConfig t = transport_->transportConfig();
  if (config_.has_transport() || t.ByteSizeLong() > 0) {
    *out.mutable_transport() = std::move(t);
  }
  MergeUsers(config_.users(), user_, first_user_id_, config_.users_size() > 0, out.mutable_users());
  return out;
}

// --- multi-inbound transports --------------------------------------------------------------------

MultiTransportProtocols::MultiTransportProtocols(
    std::string prefix,
    google::protobuf::RepeatedPtrField<ib::MultiProxyInboundConfig::Protocol>& list,
    const FormContext& ctx)
    : prefix_(std::move(prefix)), list_(list), ctx_(ctx) {
  if (!list_.empty()) selected_ = 0;
  MakeEditor();
}

MultiTransportProtocols::~MultiTransportProtocols() = default;

void MultiTransportProtocols::MakeEditor() {
  editor_.reset();
  kind_.clear();
  if (!selected_) return;
  const auto& e = list_.Get(*selected_);
  sni_ = TrackedText(e.sni());
  alpn_ = TrackedText(e.alpn());
  path_ = TrackedText(e.path());
  kivo::transport::TransportConfig t;
  if (e.has_websocket()) {
    kind_ = "websocket";
    *t.mutable_websocket() = e.websocket();
  } else if (e.has_grpc()) {
    kind_ = "grpc";
    *t.mutable_grpc() = e.grpc();
  } else if (e.has_httpupgrade()) {
    kind_ = "httpupgrade";
    *t.mutable_httpupgrade() = e.httpupgrade();
  } else if (e.has_splithttp()) {
    kind_ = "splithttp";
    *t.mutable_splithttp() = e.splithttp();
  }
  // HTTP/2 and raw TCP entries take no settings here.
  if (!kind_.empty()) editor_ = MakeTransportSection(kind_, &t, ctx_, false);
}

void MultiTransportProtocols::Commit() {
  if (!selected_ || !editor_) return;
  // The editors write their fields when they validate; what does not pass stays as it was.
  ValidateItems(editor_->Build());
  kivo::transport::TransportConfig t;
  editor_->WriteTo(t);
  auto* e = list_.Mutable(*selected_);
  if (kind_ == "websocket") *e->mutable_websocket() = t.websocket();
  if (kind_ == "grpc") *e->mutable_grpc() = t.grpc();
  if (kind_ == "httpupgrade") *e->mutable_httpupgrade() = t.httpupgrade();
  if (kind_ == "splithttp") *e->mutable_splithttp() = t.splithttp();
}

void MultiTransportProtocols::Add(const std::string& kind) {
  ib::MultiProxyInboundConfig::Protocol p;
  if (kind == "websocket") p.mutable_websocket();
  if (kind == "grpc") p.mutable_grpc();
  if (kind == "http") p.mutable_http();
  if (kind == "httpupgrade") p.mutable_httpupgrade();
  if (p.protocol_case() == ib::MultiProxyInboundConfig::Protocol::PROTOCOL_NOT_SET) return;
  *list_.Add() = std::move(p);
  if (!selected_) {
    selected_ = 0;
    MakeEditor();
  }
  ctx_.Changed();
}

void MultiTransportProtocols::Select(int index) {
  if (index < 0 || index >= list_.size()) return;
  Commit();
  selected_ = index;
  MakeEditor();
  ctx_.Changed();
}

void MultiTransportProtocols::Remove(int index) {
  if (index < 0 || index >= list_.size()) return;
  const bool was_selected = selected_ && *selected_ == index;
  if (!was_selected) Commit();
  list_.DeleteSubrange(index, 1);
  selected_ = SelectionAfterRemoval(selected_, index, list_.size());
  MakeEditor();
  ctx_.Changed();
}

Items MultiTransportProtocols::Build() {
  const std::string& p = prefix_;
  GroupItem row{GroupItem::Kind::kRow};
  if (!list_.empty()) {
    ChoiceItem chips{p + "/selected",
                     "",
                     {},
                     selected_ ? std::to_string(*selected_) : "",
                     [this](const std::string& id) { Select(std::stoi(id)); }};
    for (int i = 0; i < list_.size(); ++i) {
      chips.options.push_back({std::to_string(i), TransportLabel(list_.Get(i))});
    }
    row.items.push_back(chips);
    row.items.push_back(ActionItem{p + "/remove", ctx_.T(TextId::kHfRemoveTransport), true, false,
                                   [this] { Remove(*selected_); }});
  }
  row.items.push_back(ChoiceItem{p + "/add",
                                 ctx_.T(TextId::kAdd),
                                 {{"websocket", "websocket"},
                                  {"grpc", "grpc"},
                                  {"http", "http"},
                                  {"httpupgrade", "httpupgrade"}},
                                 "",
                                 [this](const std::string& id) { Add(id); }});
  Items items{row};
  if (!selected_) return items;
  auto* e = list_.Mutable(*selected_);
  GroupItem cond{GroupItem::Kind::kFrame};
  cond.items.push_back(ToggleItem{p + "/match-all", ctx_.T(TextId::kHfMatchAll),
                                  ctx_.T(TextId::kHfTransportMatchAllHelp), e->always(),
                                  [this, e](bool on) {
                                    e->set_always(on);
                                    if (!on) {
                                      sni_.Set("");
                                      alpn_.Set("");
                                      path_.Set("");
                                    }
                                    ctx_.Changed();
                                  }});
  if (!e->always()) {
    TextItem sni = MakeText(p + "/sni", "SNI", sni_,
                            [this](const std::string& t) -> std::optional<std::string> {
                              if (t.empty() || common::isDomain(t)) return std::nullopt;
                              return ctx_.T(TextId::kHfInvalidSni);
                            });
    auto sni_state = sni_.state;
    sni.on_edit = [e, sni_state] { e->set_sni(sni_state->text); };
    TextItem alpn = MakeText(p + "/alpn", "ALPN", alpn_, nullptr);
    auto alpn_state = alpn_.state;
    alpn.on_edit = [e, alpn_state] { e->set_alpn(alpn_state->text); };
    TextItem path = MakeText(p + "/path", ctx_.T(TextId::kHfPath), path_,
                             [this](const std::string& t) -> std::optional<std::string> {
                               if (t.empty() || t.starts_with('/')) return std::nullopt;
                               return ctx_.T(TextId::kHfInvalidPath);
                             });
    auto path_state = path_.state;
    path.on_edit = [e, path_state] { e->set_path(path_state->text); };
    cond.items.push_back(sni);
    cond.items.push_back(alpn);
    cond.items.push_back(path);
    cond.items.push_back(ToggleItem{p + "/h2", "H2", ctx_.T(TextId::kHfH2Help), e->h2(),
                                    [e](bool on) { e->set_h2(on); }});
  }
  items.push_back(cond);
  if (editor_) {
    GroupItem g{GroupItem::Kind::kColumn};
    g.items = editor_->Build();
    items.push_back(g);
  }
  return items;
}

// --- multi-inbound securities --------------------------------------------------------------------

MultiSecurityProtocols::MultiSecurityProtocols(
    std::string prefix,
    google::protobuf::RepeatedPtrField<ib::MultiProxyInboundConfig::Security>& list,
    std::function<bool()> validate, const FormContext& ctx)
    : prefix_(std::move(prefix)), list_(list), validate_(std::move(validate)), ctx_(ctx) {
  if (!list_.empty()) selected_ = 0;
  MakeEditor();
}

MultiSecurityProtocols::~MultiSecurityProtocols() = default;

void MultiSecurityProtocols::MakeEditor() {
  editor_.reset();
  if (!selected_) return;
  auto* e = list_.Mutable(*selected_);
  std::string domains;
  for (const std::string& d : e->domains()) {
    if (!domains.empty()) domains += ",";
    domains += d;
  }
  domains_ = TrackedText(domains);
  regex_ = TrackedText(e->regular_expression());
  if (e->has_tls()) {
    editor_ = std::make_unique<TlsSection>(prefix_ + "/tls", *e->mutable_tls(), true, true, ctx_);
  } else if (e->has_reality()) {
    editor_ =
        std::make_unique<RealitySection>(prefix_ + "/reality", *e->mutable_reality(), true, ctx_);
  }
}

void MultiSecurityProtocols::Add(const std::string& kind) {
  ib::MultiProxyInboundConfig::Security s;
  if (kind == "tls") s.mutable_tls();
  if (kind == "reality") s.mutable_reality();
  if (s.security_case() == ib::MultiProxyInboundConfig::Security::SECURITY_NOT_SET) return;
  s.set_always(true);
  *list_.Add() = std::move(s);
  if (!selected_) {
    selected_ = 0;
    MakeEditor();
  }
  ctx_.Changed();
}

void MultiSecurityProtocols::Select(int index) {
  if (index < 0 || index >= list_.size()) return;
  if (validate_ && !validate_()) {
    error_ = ctx_.T(TextId::kHfInvalidFields);
    ctx_.Changed();
    return;
  }
  error_.reset();
  selected_ = index;
  MakeEditor();
  ctx_.Changed();
}

void MultiSecurityProtocols::Remove(int index) {
  if (index < 0 || index >= list_.size()) return;
  error_.reset();
  editor_.reset();  // it edits an entry that may go
  list_.DeleteSubrange(index, 1);
  selected_ = SelectionAfterRemoval(selected_, index, list_.size());
  MakeEditor();
  ctx_.Changed();
}

Items MultiSecurityProtocols::Build() {
  const std::string& p = prefix_;
  GroupItem row{GroupItem::Kind::kRow};
  if (!list_.empty()) {
    ChoiceItem chips{p + "/selected",
                     "",
                     {},
                     selected_ ? std::to_string(*selected_) : "",
                     [this](const std::string& id) { Select(std::stoi(id)); }};
    for (int i = 0; i < list_.size(); ++i) {
      chips.options.push_back({std::to_string(i), SecurityLabel(list_.Get(i))});
    }
    row.items.push_back(chips);
    row.items.push_back(ActionItem{p + "/remove", ctx_.T(TextId::kHfRemoveSecurity), true, false,
                                   [this] { Remove(*selected_); }});
  }
  row.items.push_back(ChoiceItem{
      p + "/add", "", {{"tls", "tls"}, {"reality", "reality"}}, "", [this](const std::string& id) {
        Add(id);
      }});
  Items items{row};
  if (error_) items.push_back(NoteItem{*error_, NoteItem::Style::kError});
  if (!selected_) return items;
  auto* e = list_.Mutable(*selected_);
  GroupItem cond{GroupItem::Kind::kFrame};
  cond.items.push_back(ToggleItem{p + "/match-all", ctx_.T(TextId::kHfMatchAll),
                                  ctx_.T(TextId::kHfSecurityMatchAllHelp), e->always(),
                                  [this, e](bool on) {
                                    e->set_always(on);
                                    if (!on) {
                                      domains_.Set("");
                                      regex_.Set("");
                                    }
                                    ctx_.Changed();
                                  }});
  if (!e->always()) {
    TextItem domains =
        MakeText(p + "/domains", ctx_.T(TextId::kHfDomains), domains_,
                 [e, this](const std::string& t) -> std::optional<std::string> {
                   e->clear_domains();
                   if (t.empty()) return std::nullopt;
                   std::vector<std::string> pieces;
                   size_t start = 0;
                   for (;;) {
                     const size_t comma = t.find(',', start);
                     pieces.push_back(t.substr(
                         start, comma == std::string::npos ? std::string::npos : comma - start));
                     if (comma == std::string::npos) break;
                     start = comma + 1;
                   }
                   for (const std::string& d : pieces) {
                     if (!common::isDomain(d)) return ctx_.T(TextId::kHfInvalid);
                   }
                   for (std::string& d : pieces) e->add_domains(std::move(d));
                   return std::nullopt;
                 });
    domains.hint = "example.com,example.org";
    TextItem regex =
        MakeText(p + "/regular-expression", ctx_.T(TextId::kHfRegularExpression), regex_, nullptr);
    auto regex_state = regex_.state;
    regex.on_edit = [e, regex_state] { e->set_regular_expression(regex_state->text); };
    cond.items.push_back(domains);
    cond.items.push_back(regex);
  }
  items.push_back(cond);
  if (editor_) {
    GroupItem g{GroupItem::Kind::kColumn};
    g.items = editor_->Build();
    items.push_back(g);
  }
  return items;
}

// --- the multi inbound ---------------------------------------------------------------------------

MultiInboundForm::MultiInboundForm(const ib::MultiProxyInboundConfig& config,
                                   const FormContext& ctx)
    : config_(config), ctx_(ctx) {
  name_ = TrackedText(config_.tag());
  address_ = TrackedText(config_.address());
  ports_ = TrackedText(PortsText(config_.ports(), 0));
  if (config_.users_size() > 0) {
    user_ = config_.users(0);
    first_user_id_ = user_.id();
  }
  user_editor_ = std::make_unique<UserEditor>("form/inbound/user", user_, ctx_);
}

quarl::Result<std::unique_ptr<MultiInboundForm>> MultiInboundForm::Make(
    const ib::MultiProxyInboundConfig& config, const FormContext& ctx) {
  std::unique_ptr<MultiInboundForm> f(new MultiInboundForm(config, ctx));
  MultiInboundForm* self = f.get();
  auto validate = [self] { return ValidateItems(self->Build()); };
  std::vector<const google::protobuf::Any*> list;
  for (const auto& a : f->config_.protocols()) list.push_back(&a);
  auto chooser = ProxyProtocols::Make("form/multi/protocols", list, validate, ctx);
  if (!chooser) return quarl::Err(chooser.error());
  f->protocols_ = std::move(*chooser);
  f->transports_ = std::make_unique<MultiTransportProtocols>(
      "form/multi/transports", *f->config_.mutable_transport_protocols(), ctx);
  f->securities_ = std::make_unique<MultiSecurityProtocols>(
      "form/multi/securities", *f->config_.mutable_security_configs(), validate, ctx);
  return f;
}

Items MultiInboundForm::Build() {
  TextItem name = MakeText("form/inbound/name", ctx_.l10n.name(), name_,
                           NotEmpty(ctx_.T(TextId::kHfFieldRequired)));
  TextItem address =
      MakeText("form/inbound/address", ctx_.T(TextId::kHfAddress), address_, nullptr);
  address.hint = "0.0.0.0";
  TextItem ports = MakeText("form/inbound/port", ctx_.T(TextId::kHfPort), ports_, PortsCheck(ctx_));
  ports.hint = "443,4431,4432";
  Items items{NoteItem{ctx_.T(TextId::kHfMultiInboundIntro), NoteItem::Style::kMuted}, name,
              address, ports};
  for (Item& i : user_editor_->Build()) items.push_back(std::move(i));
  auto panel = [](std::string path, std::string title, bool& open, Items body) {
    GroupItem g{GroupItem::Kind::kCollapsible, std::move(path), std::move(title)};
    g.expanded = open;
    g.on_expand = [&open](bool o) { open = o; };
    g.items = std::move(body);
    return g;
  };
  // Closed panels still validate their fields: what is in them goes into the result.
  items.push_back(panel("form/multi/protocols-panel", ctx_.T(TextId::kHfProxyProtocol),
                        open_protocols_, protocols_->Build()));
  items.push_back(panel("form/multi/transports-panel", ctx_.T(TextId::kHfTransportProtocol),
                        open_transports_, transports_->Build()));
  items.push_back(panel("form/multi/securities-panel", ctx_.T(TextId::kHfSecurity), open_security_,
                        securities_->Build()));
  return items;
}

std::optional<ib::MultiProxyInboundConfig> MultiInboundForm::formData() {
  if (!ValidateItems(Build())) return std::nullopt;
  transports_->Commit();
  ib::MultiProxyInboundConfig out = config_;
  out.set_tag(name_.text());
  out.set_address(address_.text());
  out.clear_ports();
  for (uint32_t p : PortsOf(ports_.text())) out.add_ports(p);
  out.clear_protocols();
  for (auto& a : protocols_->formData()) *out.add_protocols() = std::move(a);
  MergeUsers(config_.users(), user_, first_user_id_, config_.users_size() > 0, out.mutable_users());
  return out;
}

}  // namespace corvane::outbound_handler_form
