#include "ui/widgets/outbound_handler_form/realm_config.h"

#include "ui/widgets/outbound_handler_form/codec.h"
#include "ui/widgets/outbound_handler_form/wireguard_section.h"

namespace corvane::outbound_handler_form {

namespace hy = kivo::proxy::hysteria;
using l10n::TextId;

namespace {

std::string NonZeroText(uint32_t v) { return v == 0 ? std::string() : std::to_string(v); }

// Digits only reach these fields; a number too large for the field is held at its largest value.
uint32_t U32Or0(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return 0;
  if (std::optional<int64_t> v = IntegerIn(t, 0, kU32Max)) return uint32_t(*v);
  return t.find_first_not_of("0123456789") == std::string::npos ? uint32_t(kU32Max) : 0;
}

}  // namespace

bool hysteriaRealmEnabled(const hy::RealmConfig& realm) { return !realm.realm_addr().empty(); }

void clearRealmConfig(hy::RealmConfig& realm) {
  realm.clear_realm_addr();
  realm.set_local_port(0);
  realm.set_insecure(false);
  realm.clear_stun_servers();
  realm.set_stun_timeout(0);
  realm.set_punch_timeout(0);
  realm.set_heartbeat_interval(0);
  realm.set_ip_mode("");
  realm.clear_port_mapping();
}

HysteriaRealmConfig::HysteriaRealmConfig(std::string prefix, hy::RealmConfig& message,
                                         bool generate, const FormContext& ctx)
    : prefix_(std::move(prefix)), m_(message), generate_(generate), ctx_(ctx) {
  auto parsed = utils::parseRealmAddr(m_.realm_addr());
  insecure_ = m_.insecure() || (parsed && parsed->plainHttp);
  port_mapping_ = m_.has_port_mapping() && m_.port_mapping().enabled();
  url_ = TrackedText(m_.realm_addr());
  local_port_ = TrackedText(NonZeroText(m_.local_port()));
  std::string stun;
  for (const std::string& s : m_.stun_servers()) {
    if (!stun.empty()) stun += ",";
    stun += s;
  }
  stun_servers_ = TrackedText(stun);
  stun_timeout_ = TrackedText(NonZeroText(m_.stun_timeout()));
  punch_timeout_ = TrackedText(NonZeroText(m_.punch_timeout()));
  heartbeat_ = TrackedText(NonZeroText(m_.heartbeat_interval()));
  if (m_.has_port_mapping()) {
    map_timeout_ = TrackedText(NonZeroText(m_.port_mapping().timeout()));
    map_lifetime_ = TrackedText(NonZeroText(m_.port_mapping().lifetime()));
  }
  if (!m_.ip_mode().empty()) ip_mode_ = m_.ip_mode();
}

void HysteriaRealmConfig::Apply() {
  m_.set_realm_addr(Trim(url_.text()));
  m_.set_local_port(U32Or0(local_port_.text()));
  m_.clear_stun_servers();
  for (std::string& s : SplitEntries(stun_servers_.text(), true)) m_.add_stun_servers(std::move(s));
  m_.set_stun_timeout(U32Or0(stun_timeout_.text()));
  m_.set_punch_timeout(U32Or0(punch_timeout_.text()));
  m_.set_heartbeat_interval(U32Or0(heartbeat_.text()));
  m_.set_insecure(insecure_);
  m_.set_ip_mode(ip_mode_);
  if (port_mapping_) {
    hy::RealmPortMappingConfig* pm = m_.mutable_port_mapping();
    pm->Clear();
    pm->set_enabled(true);
    pm->set_timeout(U32Or0(map_timeout_.text()));
    pm->set_lifetime(U32Or0(map_lifetime_.text()));
  } else {
    m_.clear_port_mapping();
  }
}

void HysteriaRealmConfig::Generate(std::string host) {
  if (busy_ || !ctx_.realm) return;
  menu_ = false;
  runtime::Spawn(ctx_.loop, lifetime_.Ref(), RunGenerate(std::move(host)), "realm-generate");
}

runtime::Task<void> HysteriaRealmConfig::RunGenerate(std::string host) {
  RealmPort* port = ctx_.realm;
  const utils::RealmRendezvous servers = port->servers();
  const std::string device = port->deviceId();
  std::optional<std::string> password;
  if (host == servers.makerRealmHost) {
    busy_ = true;
    ctx_.Changed();
    quarl::Result<std::string> secret = co_await port->fetchRealmSecret();
    busy_ = false;
    if (!secret) {
      if (ctx_.snack) ctx_.snack(secret.error().Message());
      ctx_.Changed();
      co_return;
    }
    password = *secret;
  }
  quarl::Result<std::string> url =
      utils::generateRealmUrl(servers, device, url_.text(), host, insecure_, password);
  if (!url) {
    if (ctx_.snack) ctx_.snack(url.error().Message());
    ctx_.Changed();
    co_return;
  }
  url_.Set(*url);
  Apply();
  ctx_.Changed();
}

Items HysteriaRealmConfig::Build() {
  const std::string& p = prefix_;
  auto apply = [this] { Apply(); };
  auto text = [&](const std::string& path, std::string label, TrackedText& t) {
    TextItem item = MakeText(p + path, std::move(label), t, nullptr);
    item.on_edit = apply;
    return item;
  };
  // The view types any character; only digits reach a number field's message.
  auto number = [&](const std::string& path, std::string label, TrackedText& t) {
    TextItem item = text(path, std::move(label), t);
    item.rule = [this](const std::string& v) -> std::optional<std::string> {
      if (Trim(v).find_first_not_of("0123456789") != std::string::npos)
        return ctx_.T(TextId::kHfInvalidNumber);
      return std::nullopt;
    };
    return item;
  };
  TextItem url = text("/realm-url", ctx_.T(TextId::kHfRealmUrl), url_);
  url.lines = 3;
  url.hint = "realm://public@" +
             (ctx_.realm ? ctx_.realm->servers().publicRealmHost
                         : utils::RealmRendezvous().publicRealmHost) +
             "/<realm-id>";
  Items items{url};
  if (generate_ && ctx_.realm) {
    items.push_back(
        ActionItem{p + "/generate", ctx_.T(TextId::kHfGenerateRealmUrl), true, busy_, [this] {
                     menu_ = !menu_;
                     ctx_.Changed();
                   }});
    if (menu_) {
      const utils::RealmRendezvous servers = ctx_.realm->servers();
      GroupItem menu{GroupItem::Kind::kRow};
      for (const auto& [id, host] :
           {std::pair<std::string, std::string>{"public", servers.publicRealmHost},
            {"maker", servers.makerRealmHost}}) {
        menu.items.push_back(ActionItem{p + "/generate/" + id, host, true, false,
                                        [this, host = host] { Generate(host); }});
      }
      items.push_back(menu);
    }
  }
  TextItem local = number("/local-port", ctx_.T(TextId::kHfLocalPort), local_port_);
  local.helper = ctx_.T(TextId::kHfLocalPortHelp);
  items.push_back(local);
  items.push_back(ToggleItem{p + "/insecure", ctx_.T(TextId::kHfInsecureRendezvous),
                             ctx_.T(TextId::kHfSkipRendezvousSni), insecure_, [this](bool on) {
                               insecure_ = on;
                               Apply();
                             }});

  GroupItem advanced{GroupItem::Kind::kCollapsible, p + "/advanced", ctx_.T(TextId::kHfAdvanced)};
  advanced.expanded = advanced_;
  advanced.on_expand = [this](bool open) { advanced_ = open; };
  TextItem stun = text("/stun-servers", ctx_.T(TextId::kHfStunServers), stun_servers_);
  stun.hint = "stun.l.google.com:19302";
  GroupItem timeouts{GroupItem::Kind::kRow};
  timeouts.items = {number("/stun-timeout", ctx_.T(TextId::kHfStunTimeout), stun_timeout_),
                    number("/punch-timeout", ctx_.T(TextId::kHfPunchTimeout), punch_timeout_)};
  ChoiceItem ip{p + "/ip-mode",
                ctx_.T(TextId::kHfIpMode),
                {{"dual", "dual"}, {"v4", "v4"}, {"v6", "v6"}},
                ip_mode_,
                [this](const std::string& id) {
                  ip_mode_ = id;
                  Apply();
                }};
  advanced.items = {stun, timeouts,
                    number("/heartbeat", ctx_.T(TextId::kHfHeartbeatInterval), heartbeat_), ip,
                    ToggleItem{p + "/port-mapping", ctx_.T(TextId::kHfPortMapping), "",
                               port_mapping_, [this](bool on) {
                                 port_mapping_ = on;
                                 Apply();
                                 ctx_.Changed();
                               }}};
  if (port_mapping_) {
    GroupItem mapping{GroupItem::Kind::kRow};
    mapping.items = {
        number("/mapping-timeout", ctx_.T(TextId::kHfMappingTimeout), map_timeout_),
        number("/mapping-lifetime", ctx_.T(TextId::kHfMappingLifetime), map_lifetime_)};
    advanced.items.push_back(mapping);
  }
  items.push_back(advanced);
  return items;
}

}  // namespace corvane::outbound_handler_form
