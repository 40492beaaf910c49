/*
 * Builds the transport part of a handler form and turns it back into a TransportConfig.
 * TransportChooser holds the stored settings, the picked protocol and security, and one section
 * for the protocol, which MakeTransportSection creates from a copy of the stored message. Build
 * describes the controls with callbacks that write into the section; transportConfig then starts
 * from the stored settings and lets the section fill in its own message. Because fields write
 * through their validation rules, a form has to be validated before its result is read.
 * HeadersForm and RangeConfigCollect instead edit a map or range owned by their caller, in place.
 */
#include "ui/widgets/outbound_handler_form/transport_sections.h"

#include "kivo/transport/headers/http/http.pb.h"
#include "kivo/transport/headers/noop/noop.pb.h"
#include "kivo/transport/headers/srtp/srtp.pb.h"
#include "kivo/transport/headers/tls/tls.pb.h"
#include "kivo/transport/headers/utp/utp.pb.h"
#include "kivo/transport/headers/wechat/wechat.pb.h"
#include "kivo/transport/headers/wireguard/wireguard.pb.h"
#include "ui/widgets/outbound_handler_form/codec.h"
#include "ui/widgets/outbound_handler_form/security_sections.h"
#include "ui/widgets/outbound_handler_form/splithttp_section.h"

namespace corvane::outbound_handler_form {

namespace tp = kivo::transport::protocols;
namespace th = kivo::transport::headers;
using l10n::TextId;

namespace {

// Shows a zero as an empty field, the counterpart of IntegerOrZero: 0 becomes "" and comes back as
// 0, while 1350 becomes "1350".
std::string NumberText(int64_t v) { return v == 0 ? std::string() : std::to_string(v); }

// An integer field: empty passes (it means 0), text outside [min, max] is refused under the field.
Check IntegerCheck(const FormContext& ctx, std::string not_integer, int64_t min, int64_t max) {
  // Texts are looked up now and captured by value, so the rule does not depend on ctx later.
  // Parsing uses the full 64-bit range first, so that a number outside the field's own bounds gets
  // the range message rather than the not-an-integer one. With bounds 0 and 100, "101" gives the
  // out-of-range text, "0", the range-to text, "100" and the closing parenthesis added here.
  return [not_integer = std::move(not_integer), out_of_range = ctx.T(TextId::kHfOutOfRange),
          to = ctx.T(TextId::kHfRangeTo), min,
          max](const std::string& text) -> std::optional<std::string> {
    if (Trim(text).empty()) return std::nullopt;
    std::optional<int64_t> v = IntegerIn(text, INT64_MIN, INT64_MAX);
    if (!v) return not_integer;
    if (*v < min || *v > max) {
      return out_of_range + std::to_string(min) + to + std::to_string(max) + ")";
    }
    return std::nullopt;
  };
}

// Meant for text that the field's IntegerCheck has accepted; the callers narrow the result to 32
// bits, which loses nothing only while the check's bounds fit the target type.
int64_t IntegerOrZero(const std::string& text) {
  if (Trim(text).empty()) return 0;
  return IntegerIn(text, INT64_MIN, INT64_MAX).value_or(0);
}

// --- TCP and its header disguises ---------------------------------------------------------------

class HttpHeaderSection {
 public:
  HttpHeaderSection(const google::protobuf::Any* stored, const FormContext& ctx) : ctx_(ctx) {
    // The type URL is tested before parsing because protobuf bytes do not say which message they
    // hold, and those of another header could parse as this one by chance.
    if (stored && stored->type_url().find("headers.http") != std::string::npos &&
        base_.ParseFromString(stored->value())) {
      decoded_ = true;
      const auto& req = base_.request();
      if (req.has_version()) version_ = TrackedText(req.version().value());
      if (req.has_method()) method_ = TrackedText(req.method().value());
      if (req.uri_size() > 0) path_ = TrackedText(req.uri(0));
      for (const auto& h : req.header()) {
        rows_.push_back(std::make_shared<Row>(h.name(), h.value_size() ? h.value(0) : ""));
      }
    }
    // Keeps at least one line to type into. Left blank it does no harm, since GetConfig skips rows
    // without a name.
    if (rows_.empty()) rows_.push_back(std::make_shared<Row>("", ""));
  }
  Items Build(const std::string& p) {
    GroupItem card{GroupItem::Kind::kFrame};
    card.title = ctx_.T(TextId::kHfHttpHeaderConfig);
    auto helper = [](TextItem t, std::string h) {
      t.helper = std::move(h);
      return t;
    };
    // The writer ignores the text and only marks the section as edited; GetConfig reads the
    // TrackedText fields itself.
    auto keep = [this](const std::string&) { dirty_ = true; };
    card.items.push_back(helper(MakeText(p + "/version", ctx_.T(TextId::kHfHttpVersion), version_,
                                         WriteIfChanged(version_, nullptr, keep)),
                                ctx_.T(TextId::kHfHttpVersionHint)));
    card.items.push_back(helper(MakeText(p + "/method", ctx_.T(TextId::kHfHttpMethod), method_,
                                         WriteIfChanged(method_, nullptr, keep)),
                                ctx_.T(TextId::kHfHttpMethodHint)));
    card.items.push_back(helper(MakeText(p + "/path", ctx_.T(TextId::kHfPathUri), path_,
                                         WriteIfChanged(path_, nullptr, keep)),
                                ctx_.T(TextId::kHfPathHint)));
    card.items.push_back(NoteItem{ctx_.T(TextId::kHfHeaders), NoteItem::Style::kTitle});
    card.items.push_back(
        ActionItem{p + "/header-add", ctx_.T(TextId::kHfAddHeader), true, false, [this] {
                     rows_.push_back(std::make_shared<Row>("", ""));
                     dirty_ = true;
                     ctx_.Changed();
                   }});
    for (size_t i = 0; i < rows_.size(); ++i) {
      // The remove action captures the row itself and not its index, because indexes shift when an
      // earlier row goes. The shared pointer also keeps the row alive for items built before its
      // removal.
      auto row = rows_[i];
      const std::string rp = p + "/header/" + std::to_string(i);
      GroupItem line{GroupItem::Kind::kRow};
      TextItem name = MakeText(rp + "/name", ctx_.T(TextId::kHfHeaderName), row->name,
                               WriteIfChanged(row->name, nullptr, keep));
      name.hint = ctx_.T(TextId::kHfHeaderNameHint);
      TextItem value = MakeText(rp + "/value", ctx_.T(TextId::kHfHeaderValue), row->value,
                                WriteIfChanged(row->value, nullptr, keep));
      value.hint = ctx_.T(TextId::kHfUserAgentHint);
      line.items = {name, value};
      if (rows_.size() > 1) {
        line.items.push_back(
            ActionItem{rp + "/remove", ctx_.T(TextId::kHfRemoveHeader), true, false, [this, row] {
                         std::erase(rows_, row);
                         dirty_ = true;
                         ctx_.Changed();
                       }});
      }
      card.items.push_back(line);
    }
    return {card};
  }
  // TcpSection::WriteTo asks this before it calls GetConfig. The form shows the first URI and the
  // first value of each header, and GetConfig writes those alone, so a stored message with several
  // of them comes back whole only when nothing was edited and the stored bytes are reused.
  bool Dirty() const { return dirty_; }
  th::http::Config GetConfig() const {
    // Starting from the decoded message keeps what it holds outside the version, method, URI and
    // header list, which are set or cleared below. An emptied version or method is cleared as a
    // message, so it is absent and not present with an empty value.
    th::http::Config out = base_;
    auto* req = out.mutable_request();
    if (!version_.text().empty()) {
      req->mutable_version()->set_value(version_.text());
    } else {
      req->clear_version();
    }
    if (!method_.text().empty()) {
      req->mutable_method()->set_value(method_.text());
    } else {
      req->clear_method();
    }
    req->clear_uri();
    if (!path_.text().empty()) req->add_uri(path_.text());
    req->clear_header();
    for (const auto& row : rows_) {
      // A row without a name is dropped. A name without a value stays, as a header with an empty
      // value list.
      if (row->name.text().empty()) continue;
      auto* h = req->add_header();
      h->set_name(row->name.text());
      if (!row->value.text().empty()) h->add_value(row->value.text());
    }
    return out;
  }

 private:
  struct Row {
    Row(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    TrackedText name, value;
  };
  const FormContext& ctx_;
  th::http::Config base_;
  bool decoded_ = false;
  bool dirty_ = false;
  TrackedText version_, method_, path_;
  std::vector<std::shared_ptr<Row>> rows_;
};

// The SRTP header editor keeps two copies: base_ as decoded and edited_ as changed by the
// controls. Stored settings of another header type are ignored, which leaves both copies empty.
class SrtpHeaderSection {
 public:
  SrtpHeaderSection(const google::protobuf::Any* stored, const FormContext& ctx) : ctx_(ctx) {
    if (stored && stored->type_url().find("headers.srtp") != std::string::npos) {
      // A failed parse can leave the fields read so far in the message, so it is cleared and the
      // editor starts blank.
      if (!base_.ParseFromString(stored->value())) base_.Clear();
    }
    version_ = TrackedText(NumberText(base_.version()));
    csrc_ = TrackedText(NumberText(base_.csrc_count()));
    payload_ = TrackedText(NumberText(base_.payload_type()));
    edited_ = base_;
  }
  Items Build(const std::string& p) {
    GroupItem card{GroupItem::Kind::kFrame};
    card.title = ctx_.T(TextId::kHfSrtpHeaderConfig);
    auto* e = &edited_;
    // One builder serves the three number fields; the setter comes as a member pointer. The write
    // callback outlives this call, so it captures the pointer to edited_ and the setter by value,
    // while the builder's own reference captures are used during Build only.
    auto num = [&](const std::string& path, const std::string& label, const std::string& help,
                   TrackedText& t, void (th::srtp::Config::*set)(uint32_t)) {
      TextItem item = MakeText(
          path, label, t,
          WriteIfChanged(
              t, IntegerCheck(ctx_, ctx_.T(TextId::kHfInvalidNumber), 0, kU32Max),
              [e, set](const std::string& text) { (e->*set)(uint32_t(IntegerOrZero(text))); }));
      item.helper = help;
      return item;
    };
    card.items.push_back(num(p + "/version", ctx_.T(TextId::kHfVersion),
                             ctx_.T(TextId::kHfSrtpVersionHelp), version_,
                             &th::srtp::Config::set_version));
    card.items.push_back(num(p + "/csrc-count", "CSRC Count", ctx_.T(TextId::kHfCsrcCountHelp),
                             csrc_, &th::srtp::Config::set_csrc_count));
    card.items.push_back(num(p + "/payload-type", ctx_.T(TextId::kHfPayloadType),
                             ctx_.T(TextId::kHfRtpPayloadType), payload_,
                             &th::srtp::Config::set_payload_type));
    card.items.push_back(ToggleItem{p + "/padding", ctx_.T(TextId::kHfPadding),
                                    ctx_.T(TextId::kHfPaddingHelp), edited_.padding(),
                                    [e](bool v) { e->set_padding(v); }});
    card.items.push_back(ToggleItem{p + "/extension", ctx_.T(TextId::kHfExtension),
                                    ctx_.T(TextId::kHfExtensionHelp), edited_.extension(),
                                    [e](bool v) { e->set_extension(v); }});
    card.items.push_back(ToggleItem{p + "/marker", ctx_.T(TextId::kHfMarker),
                                    ctx_.T(TextId::kHfMarkerHelp), edited_.marker(),
                                    [e](bool v) { e->set_marker(v); }});
    return {card};
  }
  // Comparing the serialized bytes means that an edit taken back counts as no edit: with version 2
  // changed to 3 and then to 2 again, the bytes match and the stored header is reused.
  bool Dirty() const { return edited_.SerializeAsString() != base_.SerializeAsString(); }
  th::srtp::Config GetConfig() const { return edited_; }

 private:
  const FormContext& ctx_;
  th::srtp::Config base_, edited_;
  TrackedText version_, csrc_, payload_;
};

// The uTP counterpart of SrtpHeaderSection with a single number field; the same base and edited
// copies decide whether it is dirty.
class UtpHeaderSection {
 public:
  UtpHeaderSection(const google::protobuf::Any* stored, const FormContext& ctx) : ctx_(ctx) {
    if (stored && stored->type_url().find("headers.utp") != std::string::npos) {
      if (!base_.ParseFromString(stored->value())) base_.Clear();
    }
    version_ = TrackedText(NumberText(base_.version()));
    edited_ = base_;
  }
  Items Build(const std::string& p) {
    GroupItem card{GroupItem::Kind::kFrame};
    card.title = ctx_.T(TextId::kHfUtpHeaderConfig);
    auto* e = &edited_;
    TextItem v = MakeText(
        p + "/version", ctx_.T(TextId::kHfVersion), version_,
        WriteIfChanged(version_, IntegerCheck(ctx_, ctx_.T(TextId::kHfInvalidNumber), 0, kU32Max),
                       [e](const std::string& t) { e->set_version(uint32_t(IntegerOrZero(t))); }));
    v.helper = ctx_.T(TextId::kHfUtpVersionHelp);
    card.items.push_back(v);
    return {card};
  }
  bool Dirty() const { return edited_.SerializeAsString() != base_.SerializeAsString(); }
  th::utp::Config GetConfig() const { return edited_; }

 private:
  const FormContext& ctx_;
  th::utp::Config base_, edited_;
  TrackedText version_;
};

// Edits the header disguise of a TCP transport. type_ is the current pick, with "" for none, and
// at most one of the three header sections exists, the one matching type_. The WireGuard, video
// call and TLS disguises have nothing to edit and show a note instead.
class TcpSection final : public TransportProtocolSection {
 public:
  TcpSection(const tp::tcp::TcpConfig& base, const FormContext& ctx)
      : base_(base), ctx_(ctx), type_(TcpHeaderTypeOf(base)), initial_type_(type_) {
    MakeHeader();
  }
  Items Build() override {
    const std::string p = "form/transport/tcp";
    ChoiceItem type{p + "/header-type",
                    ctx_.T(TextId::kHfHeaderType),
                    {{"none", ctx_.T(TextId::kHfNone)},
                     {"http", "HTTP"},
                     {"wireguard", "WireGuard"},
                     {"wechat", ctx_.T(TextId::kHfVideoCall)},
                     {"utp", "uTP"},
                     {"srtp", "SRTP"},
                     {"tls", "TLS"}},
                    type_.empty() ? "none" : type_,
                    [this](const std::string& id) {
                      // MakeHeader must run before the form is rebuilt, because Build dereferences
                      // the section that belongs to type_. Items built earlier point into the
                      // section just destroyed and must not be used any more.
                      type_ = id == "none" ? "" : id;
                      MakeHeader();
                      ctx_.Changed();
                    }};
    Items items{type};
    if (type_ == "http") {
      for (auto& i : http_->Build(p + "/http")) items.push_back(i);
    } else if (type_ == "srtp") {
      for (auto& i : srtp_->Build(p + "/srtp")) items.push_back(i);
    } else if (type_ == "utp") {
      for (auto& i : utp_->Build(p + "/utp")) items.push_back(i);
    } else if (type_ == "wireguard") {
      items.push_back(NoteItem{ctx_.T(TextId::kHfWireguardHeaderNote)});
    } else if (type_ == "wechat") {
      items.push_back(NoteItem{ctx_.T(TextId::kHfVideoCallNote)});
    } else if (type_ == "tls") {
      items.push_back(NoteItem{ctx_.T(TextId::kHfTlsHeaderNote)});
    }
    return items;
  }
  void WriteTo(kivo::transport::TransportConfig& out) override {
    tp::tcp::TcpConfig* tcp = out.mutable_tcp();
    *tcp = base_;
    // The stored header is repacked only when its type or content changed. Otherwise the copy of
    // base_ above stands, which keeps the stored bytes exactly. This also covers a header whose
    // type URL is not recognised: it shows as none, but type_ and initial_type_ are both empty, so
    // it survives a save.
    const bool header_dirty =
        (http_ && http_->Dirty()) || (srtp_ && srtp_->Dirty()) || (utp_ && utp_->Dirty());
    if (type_ == initial_type_ && !header_dirty) return;
    tcp->clear_header_settings();
    auto* any = tcp->mutable_header_settings();
    if (type_ == "http") {
      any->PackFrom(http_->GetConfig());
    } else if (type_ == "srtp") {
      any->PackFrom(srtp_->GetConfig());
    } else if (type_ == "utp") {
      any->PackFrom(utp_->GetConfig());
    } else if (type_ == "wireguard") {
      any->PackFrom(th::wireguard::WireguardConfig());
    } else if (type_ == "wechat") {
      any->PackFrom(th::wechat::VideoConfig());
    } else if (type_ == "tls") {
      any->PackFrom(th::tls::PacketConfig());
    } else if (type_ == "noop") {
      any->PackFrom(th::noop::Config());
    } else {
      // mutable_header_settings above has already created an empty message, so for none it has to
      // be cleared again to be absent.
      tcp->clear_header_settings();
    }
  }

 private:
  // A header section starts anew from the stored settings each time its type is picked.
  void MakeHeader() {
    // The stored settings go to whichever section is made, and that section checks the type URL
    // itself. With a stored SRTP header, picking uTP starts blank, and picking SRTP again brings
    // the stored numbers back without the edits made before.
    const google::protobuf::Any* stored =
        base_.has_header_settings() ? &base_.header_settings() : nullptr;
    http_.reset();
    srtp_.reset();
    utp_.reset();
    if (type_ == "http") http_ = std::make_unique<HttpHeaderSection>(stored, ctx_);
    if (type_ == "srtp") srtp_ = std::make_unique<SrtpHeaderSection>(stored, ctx_);
    if (type_ == "utp") utp_ = std::make_unique<UtpHeaderSection>(stored, ctx_);
  }

  tp::tcp::TcpConfig base_;
  const FormContext& ctx_;
  std::string type_, initial_type_;
  std::unique_ptr<HttpHeaderSection> http_;
  std::unique_ptr<SrtpHeaderSection> srtp_;
  std::unique_ptr<UtpHeaderSection> utp_;
};

// --- mKCP
// -----------------------------------------------------------------------------------------

class KcpSection final : public TransportProtocolSection {
 public:
  KcpSection(const tp::kcp::KcpConfig& base, const FormContext& ctx)
      : ctx_(ctx), base_(base), edited_(base) {
    // Field::text is a reference, so assigning through the temporary list fills the section's own
    // members.
    for (auto& f : Fields()) f.text = TrackedText(NumberText((base_.*f.get)()));
  }
  Items Build() override {
    const std::string p = "form/transport/kcp";
    Items items;
    auto fields = Fields();
    // Two fields go into each row, so Fields must return an even number of entries; with an odd
    // one the inner loop would read past the end. The six entries give three rows.
    for (size_t i = 0; i < fields.size(); i += 2) {
      GroupItem row{GroupItem::Kind::kRow};
      for (size_t k = i; k < i + 2; ++k) {
        auto& f = fields[k];
        auto* e = &edited_;
        // The setter is copied out because the field list is local to Build and is gone when the
        // callback runs. The text needs no copy, being a reference to a member.
        auto set = f.set;
        row.items.push_back(MakeText(
            p + "/" + f.path, f.label, f.text,
            WriteIfChanged(
                f.text, IntegerCheck(ctx_, ctx_.T(TextId::kHfNotAnInteger), 0, kU32Max),
                [e, set](const std::string& t) { (e->*set)(uint32_t(IntegerOrZero(t))); })));
      }
      items.push_back(row);
    }
    return items;
  }
  void WriteTo(kivo::transport::TransportConfig& out) override { *out.mutable_kcp() = edited_; }

 private:
  // Ties one number of the message to its path, label, accessors and text, so that the constructor
  // and Build go through the same table. A new number needs a TrackedText member and an entry in
  // Fields; both loops then pick it up.
  struct Field {
    std::string path, label;
    uint32_t (tp::kcp::KcpConfig::*get)() const;
    void (tp::kcp::KcpConfig::*set)(uint32_t);
    TrackedText& text;
  };
  std::vector<Field> Fields() {
    using K = tp::kcp::KcpConfig;
    return {{"mtu", "MTU", &K::mtu, &K::set_mtu, mtu_},
            {"tti", "TTI", &K::tti, &K::set_tti, tti_},
            {"uplink-capacity", ctx_.T(TextId::kHfUplinkCapacity), &K::uplink_capacity,
             &K::set_uplink_capacity, up_},
            {"downlink-capacity", ctx_.T(TextId::kHfDownlinkCapacity), &K::downlink_capacity,
             &K::set_downlink_capacity, down_},
            {"read-buffer", ctx_.T(TextId::kHfReadBufferSize), &K::read_buffer, &K::set_read_buffer,
             read_},
            {"write-buffer", ctx_.T(TextId::kHfWriteBufferSize), &K::write_buffer,
             &K::set_write_buffer, write_}};
  }
  const FormContext& ctx_;
  tp::kcp::KcpConfig base_, edited_;
  TrackedText mtu_, tti_, up_, down_, read_, write_;
};

// --- WebSocket and HTTP Upgrade
// -------------------------------------------------------------------

class WebsocketFields {
 public:
  // Shared by the WebSocket and HTTP Upgrade sections, which differ in path prefix and in where
  // the result goes. Single fields are written to edited_ as they validate, while headers live in
  // rows_ until Result puts them into the message.
  WebsocketFields(const tp::websocket::WebsocketConfig& base, const FormContext& ctx)
      : base_(base),
        edited_(base),
        ctx_(ctx),
        path_(base.path()),
        host_(base.host()),
        early_(NumberText(base.max_early_data())),
        early_name_(base.early_data_header_name()) {
    for (const auto& h : base_.header()) rows_.push_back(std::make_shared<Row>(h.key(), h.value()));
  }
  Items Build(const std::string& p) {
    auto* e = &edited_;
    TextItem early = MakeText(
        p + "/max-early-data", ctx_.T(TextId::kHfMaxEarlyData), early_,
        WriteIfChanged(
            early_, IntegerCheck(ctx_, ctx_.T(TextId::kHfNotAnInteger), 0, kI32Max),
            [e](const std::string& t) { e->set_max_early_data(int32_t(IntegerOrZero(t))); }));
    Items items{
        MakeText(p + "/path", ctx_.T(TextId::kHfPath), path_,
                 WriteIfChanged(path_, nullptr, [e](const std::string& t) { e->set_path(t); })),
        MakeText(p + "/host", ctx_.T(TextId::kHfHost), host_,
                 WriteIfChanged(host_, nullptr, [e](const std::string& t) { e->set_host(t); })),
        early,
        MakeText(p + "/early-data-header-name", ctx_.T(TextId::kHfEarlyDataHeader), early_name_,
                 WriteIfChanged(early_name_, nullptr,
                                [e](const std::string& t) { e->set_early_data_header_name(t); })),
        NoteItem{ctx_.T(TextId::kHfHeaders), NoteItem::Style::kTitle},
    };
    items.push_back(ActionItem{p + "/header-add", ctx_.T(TextId::kHfAddHeader), true, false,
                               [this] { Add(); }});
    for (size_t i = 0; i < rows_.size(); ++i) {
      auto row = rows_[i];
      const std::string rp = p + "/header/" + std::to_string(i);
      GroupItem line{GroupItem::Kind::kRow};
      TextItem key = MakeText(rp + "/key", ctx_.T(TextId::kHfHeaderNameLabel), row->key, nullptr);
      // Rows are not written to edited_ on an edit; the flag tells Result to rebuild the header
      // list from them.
      key.on_edit = [this] { rows_dirty_ = true; };
      TextItem value = MakeText(rp + "/value", ctx_.T(TextId::kHfValue), row->value, nullptr);
      value.on_edit = [this] { rows_dirty_ = true; };
      line.items = {
          key, value,
          ActionItem{rp + "/remove", ctx_.T(TextId::kHfRemoveHeader), true, false, [this, row] {
                       std::erase(rows_, row);
                       rows_dirty_ = true;
                       ctx_.Changed();
                     }}};
      items.push_back(line);
    }
    GroupItem entry{GroupItem::Kind::kRow};
    entry.items = {
        MakeText(p + "/new-header/key", ctx_.T(TextId::kHfKey), entry_key_, nullptr),
        MakeText(p + "/new-header/value", ctx_.T(TextId::kHfValue), entry_value_, nullptr)};
    items.push_back(entry);
    return items;
  }
  void Add() {
    // Either half of the entry row is enough to add it; with both empty the press does nothing and
    // the list is not marked as edited.
    if (entry_key_.text().empty() && entry_value_.text().empty()) return;
    rows_.push_back(std::make_shared<Row>(entry_key_.text(), entry_value_.text()));
    entry_key_.Set("");
    entry_value_.Set("");
    rows_dirty_ = true;
    ctx_.Changed();
  }
  tp::websocket::WebsocketConfig Result() const {
    tp::websocket::WebsocketConfig out = edited_;
    // An untouched header list goes back as stored; an edited one is the rows, then the entry
    // row when its key is filled in (so a header typed but not added is not lost).
    if (rows_dirty_ || !entry_key_.text().empty()) {
      // With A=1 stored and B=2 typed in the entry row but not added, the list is cleared and
      // rebuilt as A=1, B=2. The entry row itself is left alone, so reading the result twice gives
      // the same list twice.
      out.clear_header();
      for (const auto& row : rows_) {
        auto* h = out.add_header();
        h->set_key(row->key.text());
        h->set_value(row->value.text());
      }
      if (!entry_key_.text().empty()) {
        auto* h = out.add_header();
        h->set_key(entry_key_.text());
        h->set_value(entry_value_.text());
      }
    }
    return out;
  }

 private:
  struct Row {
    Row(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    TrackedText key, value;
  };
  tp::websocket::WebsocketConfig base_, edited_;
  const FormContext& ctx_;
  TrackedText path_, host_, early_, early_name_;
  std::vector<std::shared_ptr<Row>> rows_;
  TrackedText entry_key_, entry_value_;
  bool rows_dirty_ = false;
};

class WebsocketSection final : public TransportProtocolSection {
 public:
  WebsocketSection(const tp::websocket::WebsocketConfig& base, const FormContext& ctx)
      : fields_(base, ctx) {}
  Items Build() override { return fields_.Build("form/transport/ws"); }
  void WriteTo(kivo::transport::TransportConfig& out) override {
    *out.mutable_websocket() = fields_.Result();
  }

 private:
  WebsocketFields fields_;
};

// Wraps the same fields around the WebSocket message nested in the HTTP Upgrade one; base_ keeps
// the outer message, so what lies outside the nested one goes back as stored.
class HttpUpgradeSection final : public TransportProtocolSection {
 public:
  HttpUpgradeSection(const tp::httpupgrade::HttpUpgradeConfig& base, const FormContext& ctx)
      : base_(base), fields_(base.config(), ctx) {}
  Items Build() override { return fields_.Build("form/transport/httpupgrade"); }
  void WriteTo(kivo::transport::TransportConfig& out) override {
    tp::httpupgrade::HttpUpgradeConfig* h = out.mutable_httpupgrade();
    *h = base_;
    // A serialized size of 0 means that no field is set. A stored inner message that is present
    // but empty stays present, thanks to the has_config test.
    tp::websocket::WebsocketConfig ws = fields_.Result();
    // An absent inner message stays absent when nothing was typed into it.
    if (base_.has_config() || ws.ByteSizeLong() > 0) *h->mutable_config() = ws;
  }

 private:
  tp::httpupgrade::HttpUpgradeConfig base_;
  WebsocketFields fields_;
};

// --- gRPC
// ------------------------------------------------------------------------------------------

class GrpcSection final : public TransportProtocolSection {
 public:
  // Works on one copy, without a base to compare with: the message is written back as it stands
  // after the edits, and untouched fields still hold what was loaded.
  GrpcSection(const tp::grpc::GrpcConfig& base, const FormContext& ctx)
      : ctx_(ctx),
        edited_(base),
        authority_(base.authority()),
        service_(base.service_name()),
        agent_(base.user_agent()),
        idle_(NumberText(base.idle_timeout())),
        health_(NumberText(base.health_check_timeout())),
        window_(NumberText(base.initial_windows_size())) {}
  Items Build() override {
    const std::string p = "form/transport/grpc";
    auto* e = &edited_;
    // The check defaults to none for the string fields; the number fields pass one, since their
    // writers narrow the value to 32 bits.
    auto text = [](std::string path, std::string label, std::string help, TrackedText& t,
                   std::function<void(const std::string&)> w, Check check = nullptr) {
      TextItem item = MakeText(std::move(path), std::move(label), t,
                               WriteIfChanged(t, std::move(check), std::move(w)));
      item.helper = std::move(help);
      return item;
    };
    auto i32 = [this] {
      // These message fields are signed, so negative numbers pass, unlike the fields of mKCP.
      return IntegerCheck(ctx_, ctx_.T(TextId::kHfInvalidNumber), kI32Min, kI32Max);
    };
    return {
        text(p + "/authority", ctx_.T(TextId::kHfAuthority), ctx_.T(TextId::kHfGrpcAuthorityHelp),
             authority_, [e](const std::string& t) { e->set_authority(t); }),
        text(p + "/service-name", ctx_.T(TextId::kHfServiceName),
             ctx_.T(TextId::kHfGrpcServiceNameHelp), service_,
             [e](const std::string& t) { e->set_service_name(t); }),
        text(p + "/user-agent", ctx_.T(TextId::kHfUserAgent), ctx_.T(TextId::kHfCustomUserAgent),
             agent_, [e](const std::string& t) { e->set_user_agent(t); }),
        text(
            p + "/idle-timeout", ctx_.T(TextId::kHfIdleTimeoutSeconds),
            ctx_.T(TextId::kHfConnectionIdleTimeout), idle_,
            [e](const std::string& t) { e->set_idle_timeout(int32_t(IntegerOrZero(t))); }, i32()),
        text(
            p + "/health-check-timeout", ctx_.T(TextId::kHfHealthCheckTimeout), "", health_,
            [e](const std::string& t) { e->set_health_check_timeout(int32_t(IntegerOrZero(t))); },
            i32()),
        text(
            p + "/initial-window-size", ctx_.T(TextId::kHfInitialWindowSize), "", window_,
            [e](const std::string& t) { e->set_initial_windows_size(int32_t(IntegerOrZero(t))); },
            i32()),
        ToggleItem{p + "/multi-mode", ctx_.T(TextId::kHfMultiMode), "", edited_.multi_mode(),
                   [e](bool v) { e->set_multi_mode(v); }},
        ToggleItem{p + "/permit-without-stream", ctx_.T(TextId::kHfPermitWithoutStream), "",
                   edited_.permit_without_stream(),
                   [e](bool v) { e->set_permit_without_stream(v); }},
    };
  }
  void WriteTo(kivo::transport::TransportConfig& out) override { *out.mutable_grpc() = edited_; }

 private:
  const FormContext& ctx_;
  tp::grpc::GrpcConfig edited_;
  TrackedText authority_, service_, agent_, idle_, health_, window_;
};

// HTTP/2: kept as stored until its editor comes.
class KeptTransportSection final : public TransportProtocolSection {
 public:
  KeptTransportSection(std::string kind, const kivo::transport::TransportConfig* stored,
                       const FormContext& ctx)
      : kind_(std::move(kind)), ctx_(ctx) {
    // The whole transport is copied, so the section does not depend on the caller's message.
    // Without stored settings the copy is empty, and so is the message written back.
    if (stored) stored_ = *stored;
  }
  Items Build() override {
    return {NoteItem{ctx_.T(TextId::kHfKeptAsIs), NoteItem::Style::kMuted}};
  }
  void WriteTo(kivo::transport::TransportConfig& out) override {
    if (kind_ == "splithttp") {
      *out.mutable_splithttp() = stored_.splithttp();
    } else if (kind_ == "http") {
      *out.mutable_http() = stored_.http();
    }
  }

 private:
  std::string kind_;
  const FormContext& ctx_;
  kivo::transport::TransportConfig stored_;
};

// Gives the id that the protocol menu and MakeTransportSection use for the stored case, or "" when
// none is set. "http" is the one id the menu does not offer, yet it must be returned so that a
// stored HTTP/2 transport gets the section that keeps it.
std::string CaseOf(const kivo::transport::TransportConfig& t) {
  switch (t.protocol_case()) {
    case kivo::transport::TransportConfig::kTcp:
      return "tcp";
    case kivo::transport::TransportConfig::kKcp:
      return "kcp";
    case kivo::transport::TransportConfig::kWebsocket:
      return "websocket";
    case kivo::transport::TransportConfig::kHttp:
      return "http";
    case kivo::transport::TransportConfig::kGrpc:
      return "grpc";
    case kivo::transport::TransportConfig::kHttpupgrade:
      return "httpupgrade";
    case kivo::transport::TransportConfig::kSplithttp:
      return "splithttp";
    case kivo::transport::TransportConfig::PROTOCOL_NOT_SET:
      break;
  }
  return "";
}

}  // namespace

// Finds the header kind by looking for its package in the type URL: one containing "headers.srtp"
// gives "srtp". The result is both the id in the header menu and the key by which TcpSection picks
// its editor. An absent header and an unknown kind both give "".
std::string TcpHeaderTypeOf(const tp::tcp::TcpConfig& tcp) {
  if (!tcp.has_header_settings()) return "";
  const std::string& url = tcp.header_settings().type_url();
  for (const char* kind : {"http", "noop", "wireguard", "wechat", "utp", "srtp", "tls"}) {
    if (url.find(std::string("headers.") + kind) != std::string::npos) return kind;
  }
  return "";
}

std::unique_ptr<TransportProtocolSection> MakeTransportSection(
    const std::string& kind, const kivo::transport::TransportConfig* stored, const FormContext& ctx,
    bool server_mode) {
  // A case the stored transport does not hold starts from that kind's empty message.
  const kivo::transport::TransportConfig empty;
  // The local empty message ends with this call, so a section made from a reference into it must
  // copy what it needs, as the ones in this file do. Reading a case that is not set returns
  // protobuf's default instance and changes nothing.
  const kivo::transport::TransportConfig& t = stored ? *stored : empty;
  if (kind == "tcp") return std::make_unique<TcpSection>(t.tcp(), ctx);
  if (kind == "kcp") return std::make_unique<KcpSection>(t.kcp(), ctx);
  if (kind == "websocket") return std::make_unique<WebsocketSection>(t.websocket(), ctx);
  if (kind == "grpc") return std::make_unique<GrpcSection>(t.grpc(), ctx);
  if (kind == "httpupgrade") return std::make_unique<HttpUpgradeSection>(t.httpupgrade(), ctx);
  if (kind == "splithttp") {
    // The null pointer tells the section that no SplitHTTP settings were stored, which an empty
    // message could not: the section leaves its own empty ranges and Xmux out of the result
    // depending on what was stored.
    return std::make_unique<SplitHttpSection>("form/transport/splithttp",
                                              t.has_splithttp() ? &t.splithttp() : nullptr, false,
                                              server_mode, ctx);
  }
  if (kind == "http") {
    return std::make_unique<KeptTransportSection>(kind, stored, ctx);
  }
  // Reached for "", meaning no transport, and for unknown ids; the chooser then has no section and
  // writes no protocol.
  return nullptr;
}

// --- the chooser
// ----------------------------------------------------------------------------------

TransportChooser::TransportChooser(const kivo::transport::TransportConfig* stored, bool server_mode,
                                   const FormContext& ctx)
    : server_mode_(server_mode), ctx_(ctx) {
  if (stored) {
    stored_ = *stored;
    protocol_ = CaseOf(*stored);
    if (stored->has_tls()) {
      security_ = "tls";
      tls_.MergeFrom(stored->tls());
    }
    if (stored->has_reality()) {
      security_ = "reality";
      reality_.MergeFrom(stored->reality());
    }
  }
  MakeSection();
  // Both security sections exist from the start, whichever is picked. They edit tls_ and reality_,
  // which transportConfig reads directly, so switching from TLS to Reality and back keeps what was
  // entered in each.
  tls_section_ = std::make_unique<TlsSection>("form/transport/tls", tls_, true, server_mode_, ctx_);
  reality_section_ =
      std::make_unique<RealitySection>("form/transport/reality", reality_, server_mode_, ctx_);
}

TransportChooser::~TransportChooser() = default;

void TransportChooser::MakeSection() {
  // Each new section starts from the stored settings, so edits to the protocol being left are
  // dropped: with stored gRPC settings, going to TCP and back to gRPC shows the stored values
  // again. Items from an earlier Build point into the replaced section and must be built anew.
  section_ = MakeTransportSection(protocol_, stored_ ? &*stored_ : nullptr, ctx_, server_mode_);
}

void TransportChooser::SetProtocol(const std::string& protocol) {
  protocol_ = protocol;
  MakeSection();
  ctx_.Changed();
}

// Only the pick changes here; the section shown for it already exists, so no section is made as in
// SetProtocol.
void TransportChooser::SetSecurity(const std::string& security) {
  security_ = security;
  ctx_.Changed();
}

Items TransportChooser::Build() {
  // The menu cannot carry an empty id, so "" is shown as "none" and turned back in the callback.
  // The security menu below does the same.
  ChoiceItem protocol{"form/transport/protocol",
                      ctx_.T(TextId::kHfProtocol),
                      {{"tcp", "TCP"},
                       {"kcp", "KCP"},
                       {"websocket", "WebSocket"},
                       {"grpc", "gRPC"},
                       {"httpupgrade", "HTTPUpgrade"},
                       {"splithttp", "SplitHTTP"},
                       {"none", ""}},
                      protocol_.empty() ? "none" : protocol_,
                      [this](const std::string& id) { SetProtocol(id == "none" ? "" : id); }};
  Items items{protocol};
  if (section_) {
    GroupItem g{GroupItem::Kind::kColumn};
    g.items = section_->Build();
    items.push_back(g);
  }
  items.push_back(
      ChoiceItem{"form/transport/security",
                 ctx_.T(TextId::kHfSecurity),
                 {{"tls", "TLS"}, {"reality", "Reality"}, {"none", ""}},
                 security_.empty() ? "none" : security_,
                 [this](const std::string& id) { SetSecurity(id == "none" ? "" : id); }});
  if (security_ == "tls") {
    GroupItem g{GroupItem::Kind::kColumn};
    g.items = tls_section_->Build();
    items.push_back(g);
  } else if (security_ == "reality") {
    GroupItem g{GroupItem::Kind::kColumn};
    g.items = reality_section_->Build();
    items.push_back(g);
  }
  return items;
}

kivo::transport::TransportConfig TransportChooser::transportConfig() const {
  // What the form does not show (socket options, fields of newer releases) goes back as stored.
  kivo::transport::TransportConfig out = stored_ ? *stored_ : kivo::transport::TransportConfig();
  // Without this, picking none would leave the stored protocol in the result, as no section would
  // be there to replace it. The same holds for clear_security below, where neither assignment runs
  // for none.
  out.clear_protocol();
  if (section_) section_->WriteTo(out);
  out.clear_security();
  if (security_ == "tls") *out.mutable_tls() = tls_;
  if (security_ == "reality") *out.mutable_reality() = reality_;
  return out;
}

// --- header map and range editors
// -----------------------------------------------------------------

HeadersForm::HeadersForm(std::string prefix, google::protobuf::Map<std::string, std::string>& map,
                         const FormContext& ctx)
    : prefix_(std::move(prefix)), map_(map), ctx_(ctx) {
  // A protobuf map has no order of its own: the stored entries show sorted by name.
  std::vector<std::string> names;
  for (const auto& [k, v] : map_) names.push_back(k);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // name is the key under which the value sits in the map now, and name_text is what the user
    // sees; they part while a rename is under way.
    auto row = std::make_shared<Row>();
    row->name = n;
    row->name_text = TrackedText(n);
    row->value_text = TrackedText(map_.at(n));
    rows_.push_back(row);
  }
}

// Moves the entry row into the list. A name already listed is replaced: with X-A=1 present, adding
// X-A=2 leaves one row, now last, and one map entry holding 2. The old row must go, since two rows
// over one key would overwrite each other's value.
void HeadersForm::Add() {
  if (key_.text().empty() && value_.text().empty()) return;
  const std::string name = key_.text();
  map_[name] = value_.text();
  std::erase_if(rows_, [&](const auto& r) { return r->name == name; });
  auto row = std::make_shared<Row>();
  row->name = name;
  row->name_text = TrackedText(name);
  row->value_text = TrackedText(value_.text());
  rows_.push_back(row);
  key_.Set("");
  value_.Set("");
  ctx_.Changed();
}

Items HeadersForm::Build() {
  Items items{
      NoteItem{ctx_.T(TextId::kHfHeaders), NoteItem::Style::kTitle},
      ActionItem{prefix_ + "/add", ctx_.T(TextId::kHfAddHeader), true, false, [this] { Add(); }}};
  for (size_t i = 0; i < rows_.size(); ++i) {
    auto row = rows_[i];
    const std::string rp = prefix_ + "/" + std::to_string(i);
    TextItem name =
        MakeText(rp + "/name", ctx_.T(TextId::kHfHeaderNameLabel), row->name_text, nullptr);
    // When this runs, name_text already holds the new name, so row->name is the only record of the
    // old key. The old entry is therefore erased before row->name is updated. Renaming A to B with
    // B=2 listed and A=1 leaves B=1 and drops the other B row.
    name.on_edit = [this, row] {
      // Renaming moves the value; a name another row holds is replaced.
      std::string value = row->value_text.text();
      map_.erase(row->name);
      row->name = row->name_text.text();
      std::erase_if(rows_, [&](const auto& r) { return r != row && r->name == row->name; });
      map_[row->name] = value;
    };
    TextItem value = MakeText(rp + "/value", ctx_.T(TextId::kHfValue), row->value_text, nullptr);
    // The value goes straight into the map under the row's current key, without waiting for
    // validation.
    value.on_edit = [this, row] { map_[row->name] = row->value_text.text(); };
    GroupItem line{GroupItem::Kind::kRow};
    line.items = {
        name, value,
        ActionItem{rp + "/remove", ctx_.T(TextId::kHfRemoveHeader), true, false, [this, row] {
                     map_.erase(row->name);
                     std::erase(rows_, row);
                     ctx_.Changed();
                   }}};
    items.push_back(line);
  }
  GroupItem entry{GroupItem::Kind::kRow};
  // Validating the key writes the entry row into the map, so a header typed but never added is
  // still saved. The rule never refuses, and with an empty key it writes nothing. The row stays an
  // entry row; only Add turns it into a listed one.
  TextItem key = MakeText(prefix_ + "/new/key", ctx_.T(TextId::kHfKey), key_,
                          [this](const std::string& text) -> std::optional<std::string> {
                            if (!text.empty()) map_[text] = value_.text();
                            return std::nullopt;
                          });
  entry.items = {key, MakeText(prefix_ + "/new/value", ctx_.T(TextId::kHfValue), value_, nullptr)};
  items.push_back(entry);
  return items;
}

// Edits the caller's range through a reference, so the range must outlive this editor and the
// items it built. Unlike NumberText, a zero is shown as "0" here.
RangeConfigCollect::RangeConfigCollect(std::string prefix, std::string title,
                                       tp::splithttp::RangeConfig& range, const FormContext& ctx)
    : ctx_(ctx),
      prefix_(std::move(prefix)),
      title_(std::move(title)),
      range_(range),
      from_(std::to_string(range.from())),
      to_(std::to_string(range.to())) {}

Items RangeConfigCollect::Build() {
  auto* r = &range_;
  // Each rule holds the text state of the other field, so it compares with what is typed there at
  // validation time and not with the number last written to the range.
  auto from_text = from_.state;
  auto to_text = to_.state;
  const std::string not_integer = ctx_.T(TextId::kHfNotAnInteger);
  const std::string greater = ctx_.T(TextId::kHfMustBeGreaterThan);
  const std::string less = ctx_.T(TextId::kHfMustBeLessThan);
  // Accepts an empty text as 0, or an integer from 0 up to the other end. With "1000" in the other
  // field, "1000" passes, and "2000" is refused with the less-than text followed by "1000". Zero
  // passes too, although the message for a negative number reads as greater than 0. If the other
  // text is no integer, the comparison is skipped and that field reports its own error.
  Rule from = [r, to_text, not_integer, greater,
               less](const std::string& f) -> std::optional<std::string> {
    int64_t v = 0;
    if (!Trim(f).empty()) {
      std::optional<int64_t> n = IntegerIn(f, kI32Min, kI32Max);
      if (!n) return not_integer;
      if (*n < 0) return greater + "0";
      if (auto to = IntegerIn(to_text->text, kI32Min, kI32Max); to && *to < *n) {
        return less + to_text->text;
      }
      v = *n;
    }
    // Reached only by accepted text, so a refused one leaves the range's previous number in place.
    r->set_from(int32_t(v));
    return std::nullopt;
  };
  // The mirror of the rule above. With 10 to 5 typed, both fields show an error, each naming the
  // other's number, and neither end is written.
  Rule to = [r, from_text, not_integer,
             greater](const std::string& t) -> std::optional<std::string> {
    int64_t v = 0;
    if (!Trim(t).empty()) {
      std::optional<int64_t> n = IntegerIn(t, kI32Min, kI32Max);
      if (!n) return not_integer;
      if (*n < 0) return greater + "0";
      if (auto f = IntegerIn(from_text->text, kI32Min, kI32Max); f && *n < *f) {
        return greater + from_text->text;
      }
      v = *n;
    }
    r->set_to(int32_t(v));
    return std::nullopt;
  };
  GroupItem row{GroupItem::Kind::kRow};
  row.items = {MakeText(prefix_ + "/from", ctx_.T(TextId::kHfFrom), from_, from),
               MakeText(prefix_ + "/to", ctx_.T(TextId::kHfTo), to_, to)};
  return {NoteItem{title_, NoteItem::Style::kTitle}, row};
}

}  // namespace corvane::outbound_handler_form
