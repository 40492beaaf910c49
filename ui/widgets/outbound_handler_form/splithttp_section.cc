#include "ui/widgets/outbound_handler_form/splithttp_section.h"

#include "ui/widgets/outbound_handler_form/codec.h"
#include "ui/widgets/outbound_handler_form/security_sections.h"

namespace corvane::outbound_handler_form {

namespace sh = kivo::transport::protocols::splithttp;
using l10n::TextId;

namespace {

constexpr SplitHttpMode kModes[] = {SplitHttpMode::autoMode, SplitHttpMode::packetUp,
                                    SplitHttpMode::streamOne, SplitHttpMode::streamUp};

std::string NonZeroNumber(int64_t v) { return v == 0 ? std::string() : std::to_string(v); }

// Drops the sub-messages of `m` that are empty and that `stored` did not have.
void DropGrown(google::protobuf::Message& m, const google::protobuf::Message* stored) {
  if (!stored) return;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    if (r->HasField(m, f) && !stored->GetReflection()->HasField(*stored, f) &&
        r->GetMessage(m, f).ByteSizeLong() == 0) {
      r->ClearField(&m, f);
    }
  }
}

}  // namespace

std::string_view SplitHttpModeText(SplitHttpMode mode) {
  switch (mode) {
    case SplitHttpMode::autoMode:
      return "auto";
    case SplitHttpMode::packetUp:
      return "packet-up";
    case SplitHttpMode::streamOne:
      return "stream-one";
    case SplitHttpMode::streamUp:
      return "stream-up";
  }
  return "auto";
}

std::optional<SplitHttpMode> SplitHttpModeFromName(std::string_view text) {
  for (SplitHttpMode m : kModes) {
    if (SplitHttpModeText(m) == text) return m;
  }
  return std::nullopt;
}

SplitHttpSection::SplitHttpSection(std::string prefix, const sh::SplitHttpConfig* stored,
                                   bool download_leg, bool server_mode, const FormContext& ctx)
    : prefix_(std::move(prefix)),
      download_leg_(download_leg),
      server_mode_(server_mode),
      ctx_(ctx) {
  if (stored) {
    stored_ = *stored;
    edited_ = *stored;
  }
  // What the download box edits is its own; the stored leg stays in `stored_`.
  edited_.clear_downloadsettings();
  host_ = TrackedText(edited_.host());
  path_ = TrackedText(edited_.path());
  buffered_ = TrackedText(NonZeroNumber(edited_.scmaxbufferedposts()));
  keep_alive_ = TrackedText(NonZeroNumber(edited_.xmux().hkeepaliveperiod()));
  mode_text_ = stored ? stored->mode() : std::string("auto");
  if (!stored) mode_picked_ = true;
  if (!download_leg_) {
    if (auto m = SplitHttpModeFromName(mode_text_)) mode_ = *m;
  }
  download_on_ = stored && stored->has_downloadsettings();
  const std::string& p = prefix_;
  headers_ = std::make_unique<HeadersForm>(p + "/headers", *edited_.mutable_headers(), ctx_);
  padding_ = std::make_unique<RangeConfigCollect>(p + "/x-padding-bytes", "xPaddingBytes",
                                                  *edited_.mutable_xpaddingbytes(), ctx_);
  each_post_ =
      std::make_unique<RangeConfigCollect>(p + "/sc-max-each-post-bytes", "scMaxEachPostBytes",
                                           *edited_.mutable_scmaxeachpostbytes(), ctx_);
  posts_interval_ =
      std::make_unique<RangeConfigCollect>(p + "/sc-min-posts-interval-ms", "scMinPostsIntervalMs",
                                           *edited_.mutable_scminpostsintervalms(), ctx_);
  up_server_secs_ =
      std::make_unique<RangeConfigCollect>(p + "/sc-stream-up-server-secs", "scStreamUpServerSecs",
                                           *edited_.mutable_scstreamupserversecs(), ctx_);
  sh::XmuxConfig* x = edited_.mutable_xmux();
  max_concurrency_ = std::make_unique<RangeConfigCollect>(
      p + "/xmux/max-concurrency", "maxConcurrency", *x->mutable_maxconcurrency(), ctx_);
  max_connections_ = std::make_unique<RangeConfigCollect>(
      p + "/xmux/max-connections", "maxConnections", *x->mutable_maxconnections(), ctx_);
  reuse_times_ = std::make_unique<RangeConfigCollect>(
      p + "/xmux/c-max-reuse-times", "cMaxReuseTimes", *x->mutable_cmaxreusetimes(), ctx_);
  request_times_ = std::make_unique<RangeConfigCollect>(
      p + "/xmux/h-max-request-times", "hMaxRequestTimes", *x->mutable_hmaxrequesttimes(), ctx_);
  reusable_secs_ = std::make_unique<RangeConfigCollect>(
      p + "/xmux/h-max-reusable-secs", "hMaxReusableSecs", *x->mutable_hmaxreusablesecs(), ctx_);
  if (ShowsDownload() && download_on_) {
    down_ = std::make_unique<SplitHttpDownConfig>(
        p + "/download", stored_ ? &stored_->downloadsettings() : nullptr, ctx_);
  }
}

SplitHttpSection::~SplitHttpSection() = default;

bool SplitHttpSection::ShowsDownload() const {
  return !download_leg_ && (mode_ == SplitHttpMode::streamUp || mode_ == SplitHttpMode::autoMode);
}

void SplitHttpSection::SetMode(SplitHttpMode mode) {
  mode_ = mode;
  mode_text_ = std::string(SplitHttpModeText(mode));
  mode_picked_ = true;
  // A box hidden by the mode starts again from the stored leg when it shows again.
  down_.reset();
  if (ShowsDownload() && download_on_) {
    down_ = std::make_unique<SplitHttpDownConfig>(
        prefix_ + "/download",
        stored_ && stored_->has_downloadsettings() ? &stored_->downloadsettings() : nullptr, ctx_);
  }
  ctx_.Changed();
}

void SplitHttpSection::SetDownload(bool on) {
  download_on_ = on;
  down_.reset();
  if (on && ShowsDownload()) {
    down_ = std::make_unique<SplitHttpDownConfig>(
        prefix_ + "/download",
        stored_ && stored_->has_downloadsettings() ? &stored_->downloadsettings() : nullptr, ctx_);
  }
  ctx_.Changed();
}

Items SplitHttpSection::Build() {
  const std::string& p = prefix_;
  auto* e = &edited_;
  Items items{
      MakeText(p + "/host", ctx_.T(TextId::kHfHost), host_,
               WriteIfChanged(host_, nullptr, [e](const std::string& t) { e->set_host(t); })),
      MakeText(p + "/path", ctx_.T(TextId::kHfPath), path_,
               WriteIfChanged(path_, nullptr, [e](const std::string& t) { e->set_path(t); }))};
  auto add = [&items](Section& s) {
    GroupItem g{GroupItem::Kind::kColumn};
    g.items = s.Build();
    items.push_back(g);
  };
  add(*headers_);
  add(*padding_);
  const std::string not_integer = ctx_.T(TextId::kHfNotAnInteger);
  if (!download_leg_) {
    ChoiceItem mode{
        p + "/mode", ctx_.T(TextId::kHfMode), {}, std::string(SplitHttpModeText(mode_)), nullptr};
    for (SplitHttpMode m : kModes) {
      mode.options.push_back(
          {std::string(SplitHttpModeText(m)), std::string(SplitHttpModeText(m))});
    }
    // A stored mode the menu does not know shows no entry and is kept until one is picked.
    if (!mode_picked_ && !SplitHttpModeFromName(mode_text_)) mode.selected = "?";
    mode.set = [this](const std::string& id) {
      if (auto m = SplitHttpModeFromName(id)) SetMode(*m);
    };
    items.push_back(mode);
    const bool packet = mode_ == SplitHttpMode::packetUp || mode_ == SplitHttpMode::autoMode;
    const bool up = mode_ == SplitHttpMode::streamUp || mode_ == SplitHttpMode::autoMode;
    if (packet) {
      add(*each_post_);
      add(*posts_interval_);
      if (server_mode_) {
        TextItem buffered =
            MakeText(p + "/sc-max-buffered-posts", "scMaxBufferedPosts", buffered_,
                     WriteIfChanged(
                         buffered_,
                         [not_integer](const std::string& t) -> std::optional<std::string> {
                           if (Trim(t).empty() || IntegerIn(Trim(t), 0, INT64_MAX)) {
                             return std::nullopt;
                           }
                           return not_integer;
                         },
                         [e](const std::string& t) {
                           if (Trim(t).empty()) {
                             e->clear_scmaxbufferedposts();
                           } else {
                             e->set_scmaxbufferedposts(*IntegerIn(Trim(t), 0, INT64_MAX));
                           }
                         }));
        items.push_back(buffered);
      }
    }
    if (up && server_mode_) add(*up_server_secs_);
    if (mode_ != SplitHttpMode::packetUp) {
      items.push_back(ToggleItem{p + "/no-grpc-header", "noGRPCHeader", "", edited_.nogrpcheader(),
                                 [e](bool on) { e->set_nogrpcheader(on); }});
    }
    if (server_mode_) {
      items.push_back(ToggleItem{p + "/no-sse-header", "noSSEHeader", "", edited_.nosseheader(),
                                 [e](bool on) { e->set_nosseheader(on); }});
    }
    if (ShowsDownload()) {
      items.push_back(ToggleItem{p + "/download/enabled", ctx_.T(TextId::kHfDownloadSettings), "",
                                 download_on_, [this](bool on) { SetDownload(on); }});
      if (down_) add(*down_);
    }
  }
  GroupItem xmux_row{GroupItem::Kind::kRow};
  xmux_row.items = {
      NoteItem{"Xmux", NoteItem::Style::kTitle},
      ActionItem{p + "/xmux/toggle", xmux_shown_ ? "隐藏" : "显示", true, false, [this] {
                   xmux_shown_ = !xmux_shown_;
                   ctx_.Changed();
                 }}};
  items.push_back(xmux_row);
  auto* x = edited_.mutable_xmux();
  // The period's text is checked whether the block shows or not: hidden, it still must not reach
  // the settings unread.
  TextItem keep =
      MakeText(p + "/xmux/h-keep-alive-period", "hKeepAlivePeriod", keep_alive_,
               WriteIfChanged(
                   keep_alive_,
                   [not_integer](const std::string& t) -> std::optional<std::string> {
                     if (Trim(t).empty() || IntegerIn(Trim(t), INT64_MIN, INT64_MAX)) {
                       return std::nullopt;
                     }
                     return not_integer;
                   },
                   [x](const std::string& t) {
                     // Empty keeps the loaded period; 0 clears it.
                     if (!Trim(t).empty()) {
                       x->set_hkeepaliveperiod(*IntegerIn(Trim(t), INT64_MIN, INT64_MAX));
                     }
                   }));
  if (xmux_shown_) {
    add(*max_concurrency_);
    add(*max_connections_);
    add(*reuse_times_);
    add(*request_times_);
    add(*reusable_secs_);
    items.push_back(keep);
  } else {
    keep.hidden = true;
    items.push_back(keep);
  }
  return items;
}

sh::SplitHttpConfig SplitHttpSection::transportProtocolConfig() const {
  sh::SplitHttpConfig out = edited_;
  out.set_mode(download_leg_ && !stored_ ? std::string("auto") : mode_text_);
  out.clear_downloadsettings();
  if (down_) {
    *out.mutable_downloadsettings() = down_->downConfig();
  } else if (!mode_picked_ && !download_leg_ && download_on_ && stored_ &&
             stored_->has_downloadsettings()) {
    // The mode hides the box and the user changed nothing that would drop the leg.
    *out.mutable_downloadsettings() = stored_->downloadsettings();
  }
  DropGrown(out, stored_ ? &*stored_ : nullptr);
  if (out.has_xmux() && stored_ && stored_->has_xmux()) {
    DropGrown(*out.mutable_xmux(), &stored_->xmux());
  } else if (out.has_xmux() && stored_) {
    // Xmux was made here: its empty ranges go with it when nothing else was set.
    sh::XmuxConfig x = out.xmux();
    sh::XmuxConfig none;
    DropGrown(x, &none);
    if (x.ByteSizeLong() == 0) out.clear_xmux();
  }
  return out;
}

void SplitHttpSection::WriteTo(kivo::transport::TransportConfig& out) {
  *out.mutable_splithttp() = transportProtocolConfig();
}

// --- the download box ----------------------------------------------------------------------------

SplitHttpDownConfig::SplitHttpDownConfig(std::string prefix, const sh::DownConfig* stored,
                                         const FormContext& ctx)
    : prefix_(std::move(prefix)), ctx_(ctx) {
  if (stored) {
    stored_ = *stored;
    address_ = TrackedText(stored->address());
    port_ = TrackedText(NonZeroNumber(stored->port()));
    if (stored->has_tls()) {
      security_ = "tls";
      tls_.MergeFrom(stored->tls());
    }
    if (stored->has_reality()) {
      security_ = "reality";
      reality_.MergeFrom(stored->reality());
    }
  }
  xhttp_ = std::make_unique<SplitHttpSection>(
      prefix_ + "/xhttp",
      stored_ && stored_->has_xhttp_config() ? &stored_->xhttp_config() : nullptr, true, false,
      ctx_);
  tls_section_ = std::make_unique<TlsSection>(prefix_ + "/tls", tls_, true, false, ctx_);
  reality_section_ = std::make_unique<RealitySection>(prefix_ + "/reality", reality_, false, ctx_);
}

SplitHttpDownConfig::~SplitHttpDownConfig() = default;

void SplitHttpDownConfig::SetSecurity(const std::string& security) {
  security_ = security;
  ctx_.Changed();
}

Items SplitHttpDownConfig::Build() {
  const std::string& p = prefix_;
  const std::string invalid_port = ctx_.T(TextId::kHfInvalidPort);
  TextItem port =
      MakeText(p + "/port", ctx_.T(TextId::kHfPort), port_,
               [invalid_port, this](const std::string& t) -> std::optional<std::string> {
                 std::optional<int64_t> v = IntegerIn(Trim(t), INT64_MIN, INT64_MAX);
                 if (!v || *v == 0) return ctx_.T(TextId::kHfPortRequired);
                 if (*v < 0 || *v > 65535) return invalid_port;
                 return std::nullopt;
               });
  GroupItem box{GroupItem::Kind::kFrame, "", ctx_.T(TextId::kHfDownloadSettings)};
  box.items = {MakeText(p + "/address", ctx_.T(TextId::kHfAddress), address_, nullptr), port};
  GroupItem nested{GroupItem::Kind::kColumn};
  nested.items = xhttp_->Build();
  box.items.push_back(nested);
  box.items.push_back(
      ChoiceItem{p + "/security",
                 ctx_.T(TextId::kHfDownloadSecurity),
                 {{"tls", "TLS"}, {"reality", "Reality"}, {"none", ""}},
                 security_.empty() ? "none" : security_,
                 [this](const std::string& id) { SetSecurity(id == "none" ? "" : id); }});
  if (security_ == "tls") {
    GroupItem g{GroupItem::Kind::kColumn};
    g.items = tls_section_->Build();
    box.items.push_back(g);
  } else if (security_ == "reality") {
    GroupItem g{GroupItem::Kind::kColumn};
    g.items = reality_section_->Build();
    box.items.push_back(g);
  }
  return {box};
}

sh::DownConfig SplitHttpDownConfig::downConfig() const {
  sh::DownConfig out = stored_ ? *stored_ : sh::DownConfig();
  if (address_.Changed() || !stored_) out.set_address(address_.text());
  if (port_.Changed() || !stored_) {
    out.set_port(uint32_t(IntegerIn(Trim(port_.text()), 0, 65535).value_or(0)));
  }
  sh::SplitHttpConfig x = xhttp_->transportProtocolConfig();
  if (!stored_ || stored_->has_xhttp_config() || x.ByteSizeLong() > 0) {
    *out.mutable_xhttp_config() = std::move(x);
  }
  out.clear_security();
  if (security_ == "tls") *out.mutable_tls() = tls_;
  if (security_ == "reality") *out.mutable_reality() = reality_;
  return out;
}

}  // namespace corvane::outbound_handler_form
