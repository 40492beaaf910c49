#include "ui/widgets/outbound_handler_form/outbound_handler_form.h"

#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "ui/widgets/outbound_handler_form/codec.h"

namespace corvane::outbound_handler_form {

using common::ProxyProtocolLabel;
using l10n::TextId;
namespace ob = kivo::outbound;

std::vector<ProxyProtocolLabel> MenuProtocols() {
  return {ProxyProtocolLabel::vmess,
          ProxyProtocolLabel::trojan,
          ProxyProtocolLabel::vless,
          ProxyProtocolLabel::shadowsocks,
          ProxyProtocolLabel::shadowsocks2022,
          ProxyProtocolLabel::socks,
          ProxyProtocolLabel::hysteria2,
          ProxyProtocolLabel::anytls,
          ProxyProtocolLabel::http,
          ProxyProtocolLabel::wireguard};
}

std::string ProxyProtocolLabelToString(ProxyProtocolLabel label) {
  return "ProxyProtocolLabel." + std::string(common::ProxyProtocolLabelName(label));
}

std::unique_ptr<google::protobuf::Message> DefaultClientMessage(ProxyProtocolLabel label) {
  namespace p = kivo::proxy;
  switch (label) {
    case ProxyProtocolLabel::vmess: {
      auto m = std::make_unique<p::vmess::VmessClientConfig>();
      m->set_security(p::vmess::SecurityType_AUTO);
      return m;
    }
    case ProxyProtocolLabel::trojan:
      return std::make_unique<p::trojan::TrojanClientConfig>();
    case ProxyProtocolLabel::vless:
      return std::make_unique<p::vless::VlessClientConfig>();
    case ProxyProtocolLabel::shadowsocks:
      return std::make_unique<p::shadowsocks::ShadowsocksClientConfig>();
    case ProxyProtocolLabel::shadowsocks2022:
      return std::make_unique<p::shadowsocks2022::Shadowsocks2022ClientConfig>();
    case ProxyProtocolLabel::socks:
      return std::make_unique<p::socks::SocksClientConfig>();
    case ProxyProtocolLabel::hysteria2:
      return std::make_unique<p::hysteria::Hysteria2ClientConfig>();
    case ProxyProtocolLabel::anytls:
      return std::make_unique<p::anytls::AnytlsClientConfig>();
    case ProxyProtocolLabel::http: {
      auto m = std::make_unique<p::http::HttpClientConfig>();
      m->mutable_account();
      return m;
    }
    case ProxyProtocolLabel::wireguard:
      return std::make_unique<p::wireguard::DeviceConfig>();
    case ProxyProtocolLabel::dokodemo:
      break;
  }
  return nullptr;
}

bool HasMultiplePorts(const std::string& ports_text) {
  auto ranges = common::tryParsePorts(Trim(ports_text));
  if (!ranges) return false;
  int64_t sum = 0;
  for (const auto& r : *ranges) {
    sum += int64_t(r.to()) - int64_t(r.from()) + 1;
    if (sum > 1) return true;
  }
  return false;
}

namespace {

std::string NonZero(uint32_t v) { return v == 0 ? std::string() : std::to_string(v); }

// Every port 1..65535 and every range from <= to; the single-number form included.
bool PortsValid(const std::string& text) {
  auto ranges = common::tryParsePorts(text);
  if (!ranges || ranges->empty()) return false;
  for (const auto& r : *ranges) {
    if (r.from() < 1 || r.to() > 65535 || r.from() > r.to()) return false;
  }
  return true;
}

std::string_view DomainStrategyName(ob::DomainStrategy s) { return ob::DomainStrategy_Name(s); }

}  // namespace

OutboundHandlerForm::OutboundHandlerForm(const ob::OutboundHandlerConfig* config,
                                         const l10n::AppLocalizations& l10n, runtime::Loop& loop,
                                         CertificatePort* api)
    : ctx_{l10n, loop, api, nullptr, nullptr, api ? api->realm() : nullptr} {
  if (config) stored_ = *config;
  for (ProxyProtocolLabel label : MenuProtocols()) messages_[label] = DefaultClientMessage(label);
}

OutboundHandlerForm::~OutboundHandlerForm() = default;

quarl::Result<std::unique_ptr<OutboundHandlerForm>> OutboundHandlerForm::Make(
    const ob::OutboundHandlerConfig* config, const l10n::AppLocalizations& l10n,
    runtime::Loop& loop, CertificatePort* api) {
  std::unique_ptr<OutboundHandlerForm> form(new OutboundHandlerForm(config, l10n, loop, api));
  if (quarl::Error e = form->Load()) return quarl::Err(e);
  form->MakeSections();
  return form;
}

quarl::Error OutboundHandlerForm::Load() {
  if (!stored_) {
    max_concurrency_ = TrackedText("2");
    max_connection_ = TrackedText("16");
    domain_strategy_ = ob::Speed;
    return {};
  }
  const ob::OutboundHandlerConfig& c = *stored_;
  name_ = TrackedText(c.tag());
  address_ = TrackedText(c.address());
  ports_ = TrackedText(common::portString(c));
  multiple_ports_ = HasMultiplePorts(ports_.text());
  if (c.has_one()) {
    strategy_ = PortSelectStrategyUi::one;
    interval_ = TrackedText(NonZero(c.one().interval()));
    min_interval_ = TrackedText(NonZero(c.one().min_interval()));
    max_interval_ = TrackedText(NonZero(c.one().max_interval()));
  }
  stored_strategy_ = strategy_;
  mux_ = c.enable_mux();
  uot_ = c.uot();
  domain_strategy_ = c.domain_strategy();
  max_concurrency_ = TrackedText(c.mux_config().max_concurrency() != 0
                                     ? std::to_string(c.mux_config().max_concurrency())
                                     : "1");
  max_connection_ = TrackedText(c.mux_config().max_connection() != 0
                                    ? std::to_string(c.mux_config().max_connection())
                                    : "16");
  quarl::Result<ProxyProtocolLabel> label = common::getProtocolTypeFromAny(c.protocol());
  if (!label) return label.error();
  if (*label == ProxyProtocolLabel::dokodemo) {
    return quarl::errors::New(ctx_.T(TextId::kHfUnexpectedProtocol) +
                              ProxyProtocolLabelToString(*label));
  }
  google::protobuf::Message& m = *messages_[*label];
  const std::string& url = c.protocol().type_url();
  const std::string name = url.substr(url.rfind('/') + 1);
  if (name != m.GetDescriptor()->full_name()) {
    return quarl::errors::New("unknown protocol: " + url);
  }
  std::unique_ptr<google::protobuf::Message> parsed(m.New());
  if (!parsed->ParseFromString(c.protocol().value())) {
    return quarl::errors::New("cannot read the settings of " + url);
  }
  stored_protocol_bytes_ = parsed->SerializeAsString();
  m.MergeFrom(*parsed);
  protocol_ = *label;
  stored_protocol_ = *label;
  return {};
}

bool OutboundHandlerForm::ShowsTransport() const {
  return protocol_ != ProxyProtocolLabel::hysteria2 && protocol_ != ProxyProtocolLabel::wireguard;
}

bool OutboundHandlerForm::ShowsMux() const { return ShowsTransport(); }

void OutboundHandlerForm::MakeSections() {
  const bool fresh = !stored_ || !stored_protocol_ || *stored_protocol_ != protocol_;
  section_ = MakeProtocolSection(protocol_, *messages_[protocol_], fresh, ctx_);
  if (ShowsTransport()) {
    if (!transport_) {
      const kivo::transport::TransportConfig* t =
          stored_ && stored_->has_transport() ? &stored_->transport() : nullptr;
      transport_ = std::make_unique<TransportChooser>(t, false, ctx_);
    }
  } else {
    transport_.reset();
  }
}

void OutboundHandlerForm::SetProtocol(ProxyProtocolLabel protocol) {
  if (!messages_.count(protocol)) return;
  protocol_ = protocol;
  MakeSections();
  ctx_.Changed();
}

Items OutboundHandlerForm::Build() {
  Items items;
  ChoiceItem menu{"form/protocol",
                  ctx_.T(TextId::kHfProtocol),
                  {},
                  std::string(common::ProxyProtocolLabelName(protocol_)),
                  nullptr};
  for (ProxyProtocolLabel l : MenuProtocols()) {
    menu.options.push_back({std::string(common::ProxyProtocolLabelName(l)),
                            std::string(common::ProxyProtocolLabelText(l))});
  }
  menu.set = [this](const std::string& id) {
    for (ProxyProtocolLabel l : MenuProtocols()) {
      if (common::ProxyProtocolLabelName(l) == id) SetProtocol(l);
    }
  };
  TextItem name = MakeText("form/name", ctx_.l10n.name(), name_,
                           [this](const std::string& t) -> std::optional<std::string> {
                             if (t == "direct" || t == "dns") {
                               return ctx_.T(TextId::kHfNameReserved);
                             }
                             return std::nullopt;
                           });
  name.on_edit = [this] {
    if (on_name_) on_name_(name_.text());
  };
  GroupItem head{GroupItem::Kind::kRow};
  head.items = {menu, name};
  items.push_back(head);

  const bool wireguard = protocol_ == ProxyProtocolLabel::wireguard;
  if (!wireguard) {
    TextItem address = MakeText("form/address", ctx_.T(TextId::kHfAddress), address_,
                                NotEmpty(ctx_.T(TextId::kHfServerAddressEmpty)));
    address.hint = ctx_.T(TextId::kHfAddressHint);
    items.push_back(address);
    TextItem port = MakeText("form/port", ctx_.T(TextId::kHfPort), ports_,
                             [this](const std::string& t) -> std::optional<std::string> {
                               if (t.empty()) return ctx_.T(TextId::kHfPortEmpty);
                               if (!PortsValid(t)) return ctx_.T(TextId::kHfInvalidPort);
                               return std::nullopt;
                             });
    port.hint = "443,444,1080-1090";
    port.on_edit = [this] {
      const bool multiple = HasMultiplePorts(ports_.text());
      if (multiple != multiple_ports_) {
        multiple_ports_ = multiple;
        ctx_.Changed();
      }
    };
    items.push_back(port);
    if (multiple_ports_) {
      items.push_back(ChoiceItem{
          "form/port-select-strategy",
          ctx_.T(TextId::kHfPortSelectStrategy),
          {{"random", ctx_.T(TextId::kHfPortRandom)}, {"one", ctx_.T(TextId::kHfPortOne)}},
          strategy_ == PortSelectStrategyUi::one ? "one" : "random",
          [this](const std::string& id) {
            strategy_ = id == "one" ? PortSelectStrategyUi::one : PortSelectStrategyUi::random;
            ctx_.Changed();
          }});
    }
    if (multiple_ports_ && strategy_ == PortSelectStrategyUi::one) {
      auto interval_state = interval_.state;
      auto min_state = min_interval_.state;
      auto max_state = max_interval_.state;
      auto empty = [](const std::shared_ptr<TextState>& s) { return Trim(s->text).empty(); };
      auto number = [](const std::shared_ptr<TextState>& s) {
        return IntegerIn(s->text, 0, kU32Max);
      };
      const std::string invalid = ctx_.T(TextId::kHfInvalidNumber);
      auto bad_number = [invalid](const std::string& t) -> std::optional<std::string> {
        if (!Trim(t).empty() && !IntegerIn(t, 0, kU32Max)) return invalid;
        return std::nullopt;
      };
      TextItem interval =
          MakeText("form/interval", ctx_.T(TextId::kHfInterval), interval_,
                   [=, this](const std::string& t) -> std::optional<std::string> {
                     if (auto e = bad_number(t)) return e;
                     if (empty(interval_state) && (empty(min_state) || empty(max_state))) {
                       return ctx_.T(TextId::kHfIntervalOrMinMax);
                     }
                     return std::nullopt;
                   });
      interval.helper = ctx_.T(TextId::kHfIntervalHelp);
      TextItem min = MakeText("form/min-interval", ctx_.T(TextId::kHfMinInterval), min_interval_,
                              [=, this](const std::string& t) -> std::optional<std::string> {
                                if (auto e = bad_number(t)) return e;
                                if (!empty(interval_state)) return std::nullopt;
                                if (empty(min_state))
                                  return ctx_.T(TextId::kHfRequiredWhenIntervalEmpty);
                                auto lo = number(min_state), hi = number(max_state);
                                if (lo && hi && *hi < *lo) return ctx_.T(TextId::kHfMinAboveMax);
                                return std::nullopt;
                              });
      TextItem max = MakeText("form/max-interval", ctx_.T(TextId::kHfMaxInterval), max_interval_,
                              [=, this](const std::string& t) -> std::optional<std::string> {
                                if (auto e = bad_number(t)) return e;
                                if (!empty(interval_state)) return std::nullopt;
                                if (empty(max_state))
                                  return ctx_.T(TextId::kHfRequiredWhenIntervalEmpty);
                                auto lo = number(min_state), hi = number(max_state);
                                if (lo && hi && *hi < *lo) return ctx_.T(TextId::kHfMaxBelowMin);
                                return std::nullopt;
                              });
      items.push_back(interval);
      GroupItem row{GroupItem::Kind::kRow};
      row.items = {min, max};
      items.push_back(row);
    }
  }
  ChoiceItem domain{"form/domain-strategy",
                    ctx_.T(TextId::kHfDomainStrategy),
                    {},
                    std::string(DomainStrategyName(domain_strategy_)),
                    nullptr};
  const auto* e = ob::DomainStrategy_descriptor();
  for (int i = 0; i < e->value_count(); ++i) {
    domain.options.push_back({e->value(i)->name(), e->value(i)->name()});
  }
  domain.set = [this](const std::string& id) {
    ob::DomainStrategy v;
    if (ob::DomainStrategy_Parse(id, &v)) domain_strategy_ = v;
    ctx_.Changed();
  };
  items.push_back(domain);
  items.push_back(NoteItem{ctx_.T(TextId::kHfDomainStrategyHelp), NoteItem::Style::kMuted});

  if (ShowsMux()) {
    items.push_back(ToggleItem{"form/mux", "Mux", "", mux_, [this](bool on) {
                                 mux_ = on;
                                 ctx_.Changed();
                               }});
    if (mux_) {
      const std::string required = ctx_.T(TextId::kHfFieldRequired);
      auto rule = [required, this](const std::string& t) -> std::optional<std::string> {
        if (Trim(t).empty()) return required;
        if (!IntegerIn(t, 0, kU32Max)) return ctx_.T(TextId::kHfInvalidNumber);
        return std::nullopt;
      };
      TextItem conc = MakeText("form/max-concurrency", ctx_.T(TextId::kHfMaxConcurrency),
                               max_concurrency_, rule);
      conc.helper = conc.label;
      TextItem conn =
          MakeText("form/max-connection", ctx_.T(TextId::kHfMaxConnection), max_connection_, rule);
      conn.helper = conn.label;
      GroupItem row{GroupItem::Kind::kRow};
      row.items = {conc, conn};
      items.push_back(row);
    }
    switch (protocol_) {
      case ProxyProtocolLabel::vmess:
      case ProxyProtocolLabel::socks:
      case ProxyProtocolLabel::shadowsocks:
      case ProxyProtocolLabel::shadowsocks2022:
      case ProxyProtocolLabel::vless:
        items.push_back(ToggleItem{"form/uot", ctx_.T(TextId::kHfUdpOverTcp),
                                   ctx_.T(TextId::kHfUdpOverTcpHelp), uot_, [this](bool on) {
                                     uot_ = on;
                                     ctx_.Changed();
                                   }});
        break;
      default:
        break;
    }
  }
  {
    GroupItem g{GroupItem::Kind::kColumn};
    g.items = section_->Build();
    items.push_back(g);
  }
  if (transport_) {
    GroupItem stream{GroupItem::Kind::kDivider, "", ctx_.T(TextId::kHfStream)};
    stream.items = transport_->Build();
    items.push_back(stream);
  }
  return items;
}

bool OutboundHandlerForm::Validate() { return ValidateItems(Build()); }

quarl::Result<ob::OutboundHandlerConfig> OutboundHandlerForm::outboundHandler() const {
  auto it = messages_.find(protocol_);
  if (it == messages_.end() || !it->second) {
    return quarl::Err(quarl::errors::New(ctx_.T(TextId::kHfUnexpectedProtocol) +
                                         ProxyProtocolLabelToString(protocol_)));
  }
  ob::OutboundHandlerConfig out = stored_ ? *stored_ : ob::OutboundHandlerConfig();
  const google::protobuf::Message& m = *it->second;
  const bool same_protocol = stored_protocol_ && *stored_protocol_ == protocol_;
  if (!same_protocol || m.SerializeAsString() != stored_protocol_bytes_) {
    out.mutable_protocol()->PackFrom(m);
  }
  if (name_.Changed() || !stored_) out.set_tag(name_.text());
  const bool wireguard = protocol_ == ProxyProtocolLabel::wireguard;
  if (wireguard) {
    if (!same_protocol) {
      out.clear_address();
      out.clear_port();
      out.clear_ports();
      out.clear_enable_mux();
      out.clear_uot();
      out.clear_mux_config();
      out.clear_transport();
      out.clear_port_select_strategy();
    }
  } else {
    if (address_.Changed() || !stored_) out.set_address(address_.text());
    if (ports_.Changed() || !stored_) {
      out.clear_port();
      out.clear_ports();
      if (auto ranges = common::tryParsePorts(ports_.text())) {
        for (const auto& r : *ranges) *out.add_ports() = r;
      }
    }
    out.set_enable_mux(mux_);
    out.set_uot(uot_);
    const bool stored_mux = stored_ && stored_->enable_mux();
    if (mux_) {
      if (!stored_mux || max_concurrency_.Changed() || max_connection_.Changed()) {
        auto* mc = out.mutable_mux_config();
        mc->set_max_concurrency(
            uint32_t(IntegerIn(max_concurrency_.text(), 0, kU32Max).value_or(0)));
        mc->set_max_connection(uint32_t(IntegerIn(max_connection_.text(), 0, kU32Max).value_or(0)));
      }
    } else if (stored_mux) {
      out.clear_mux_config();
    }
    const bool strategy_touched = ports_.Changed() || strategy_ != stored_strategy_ ||
                                  interval_.Changed() || min_interval_.Changed() ||
                                  max_interval_.Changed() || !stored_;
    if (strategy_touched) {
      out.clear_port_select_strategy();
      if (HasMultiplePorts(ports_.text())) {
        if (strategy_ == PortSelectStrategyUi::one) {
          auto n = [](const TrackedText& t) {
            return uint32_t(IntegerIn(t.text(), 0, kU32Max).value_or(0));
          };
          auto* one = out.mutable_one();
          one->set_interval(n(interval_));
          one->set_min_interval(n(min_interval_));
          one->set_max_interval(n(max_interval_));
        } else {
          out.mutable_random();
        }
      }
    }
    if (transport_) {
      kivo::transport::TransportConfig t = transport_->transportConfig();
      const bool had = stored_ && stored_->has_transport();
      if (!had && t.ByteSizeLong() == 0 && stored_) {
        out.clear_transport();
      } else {
        *out.mutable_transport() = std::move(t);
      }
    } else if (!same_protocol) {
      out.clear_transport();
    }
  }
  out.set_domain_strategy(domain_strategy_);
  return out;
}

}  // namespace corvane::outbound_handler_form
