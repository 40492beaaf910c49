#include "ui/app/controller/quarl_controller.h"

#include "ui/utils/log.h"
#include "ui/utils/system.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace corvane::controller {

namespace gs = kivo::grpcservice;
using quarl::Error;
using quarl::Result;
using runtime::Task;
using tm::TmStatus;

namespace {

Error Fail(std::string text) { return quarl::errors::New(std::move(text)); }

utils::LoggerWrapper& Log() { return utils::Logger(); }

// Resumes on the loop with the first value of `subject` (the current one included, for a subject
// that replays it) that `pred` accepts.
template <class T>
class FirstValue {
 public:
  static constexpr bool kResumesOnLoop = true;
  FirstValue(runtime::Subject<T>& subject, std::function<bool(const T&)> pred)
      : subject_(subject), pred_(std::move(pred)) {}
  ~FirstValue() {
    conn_.disconnect();
    if (alive_) *alive_ = false;
  }
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    // The frame owns this awaiter: the wake-up checks that it is still there.
    auto resume = runtime::detail::MakeResumption(h, /*owns_frame=*/false);
    runtime::Loop* loop = h.promise().loop;
    alive_ = std::make_shared<bool>(true);
    auto alive = alive_;
    conn_ = subject_.Listen([this, loop, resume, alive](const T& v) {
      if (fired_ || !pred_(v)) return;
      fired_ = true;
      loop->Post([resume, alive] {
        if (*alive) resume->Fire();
      });
    });
    if (fired_) conn_.disconnect();
  }
  void await_resume() { conn_.disconnect(); }

 private:
  runtime::Subject<T>& subject_;
  std::function<bool(const T&)> pred_;
  sigc::connection conn_;
  std::shared_ptr<bool> alive_;
  bool fired_ = false;
};

#define QUARL_RPC(Name)                                                         \
  [stub](grpc::ClientContext* c, const auto* q, auto* p, grpc_bridge::Done d) { \
    stub->async()->Name(c, q, p, std::move(d));                                 \
  }

#define QUARL_STREAM(Name)                                       \
  [stub](grpc::ClientContext* c, const auto* q, auto* reactor) { \
    stub->async()->Name(c, q, reactor);                          \
  }

// Sends a call whose answer nobody waits for; a failure is only logged.
template <class Resp, class Req, class Start>
Task<void> SendAndLog(Start start, Req request, std::string what) {
  Result<Resp> r = co_await grpc_bridge::Unary<Resp>(std::move(start), std::move(request));
  if (!r) Log().I(what + " error", r.error().Message());
}

}  // namespace

void RememberedSecret::Set(const std::string& value) {
  Wipe();
  value_.emplace(value);
}

void RememberedSecret::Wipe() {
  if (!value_) return;
  // explicit_bzero is not removed as a dead store.
  explicit_bzero(value_->data(), value_->size());
  value_.reset();
}

QuarlController::QuarlController(ControllerDeps d)
    : loop_(d.loop),
      platform_(d.platform),
      config_(d.config),
      prefs_(d.prefs),
      notices_(d.notices),
      dialogs_(d.dialogs),
      proxy_(d.proxy),
      commands_(d.commands),
      blocking_(d.blocking),
      socket_path_(std::move(d.socket_path)),
      config_path_(std::move(d.config_path)),
      is_rpm_(std::move(d.is_rpm)),
      is_admin_(std::move(d.is_admin)),
      write_static_geo_(std::move(d.write_static_geo)),
      database_(std::move(d.database)) {
  platform_conn_ = platform_.stateStream().Listen(
      [this](const tm::TmStatusChange& change) { OnPlatformStatus(change.status); });
  if (d.subscription_updater != nullptr) {
    updater_conn_ = d.subscription_updater->AddListener([this] {
      auto added = handlerAdded();
      runtime::Spawn(loop_, lifetime_.Ref(), std::move(added), "handlerAdded");
    });
  }
}

QuarlController::~QuarlController() {
  platform_conn_.disconnect();
  updater_conn_.disconnect();
  CancelCommunicate();
  CancelTableWatches();
  remembered_.Wipe();
}

std::string QuarlController::Text(l10n::TextId id) const {
  const l10n::AppLocalizations* texts = notices_.rootLocalizations();
  if (texts == nullptr) texts = &l10n::AppLocalizations::Of(l10n::Language::en);
  return texts->Text(id);
}

bool QuarlController::Connected() const { return platform_.state() == TmStatus::connected; }

void QuarlController::OnPlatformStatus(TmStatus s) {
  platform_seen_ = s;
  Publish(tm::ToQuarlStatus(s));
  if (s == TmStatus::connected) {
    OpenCommunicate();
    StartTableWatches();
  } else if (s == TmStatus::disconnected) {
    CancelCommunicate();
    CancelTableWatches();
    if (prefs_.connect() && prefs_.alwaysOn() && !restarting_) {
      runtime::Spawn(loop_, lifetime_.Ref(), start(), "always on start");
    }
  }
}

Task<void> QuarlController::waitForConnectedIfConnecting() {
  const QuarlStatus now = status();
  if (now != QuarlStatus::connecting && now != QuarlStatus::preparing) co_return;
  auto settled = [](const QuarlStatus& v) {
    return v != QuarlStatus::connecting && v != QuarlStatus::preparing;
  };
  co_await FirstValue<QuarlStatus>(status_, settled);
}

Task<bool> QuarlController::ConnectedAfterWait() {
  co_await waitForConnectedIfConnecting();
  co_return Connected();
}

// The platform's `disconnected` as the status listener has published it, so that the start that
// follows sees it too.
Task<void> QuarlController::WaitForPlatformDisconnected() {
  if (status() == QuarlStatus::disconnected) co_return;
  auto down = [](const QuarlStatus& s) { return s == QuarlStatus::disconnected; };
  co_await FirstValue<QuarlStatus>(status_, down);
}

// Start.

Task<Error> QuarlController::start() {
  const QuarlStatus now = status();
  if (now != QuarlStatus::disconnected && now != QuarlStatus::unknown) {
    co_return Fail("cannot start when not disconnected");
  }
  Publish(QuarlStatus::preparing);
  Log().I("start");
  starting_.Add(true);
  Error err = co_await StartSteps();
  starting_.Add(false);
  if (!err) Log().I("start done");
  co_return err;
}

Task<Error> QuarlController::StartSteps() {
  // Building the configuration and the questions: a failure leaves the core disconnected.
  Result<kivo::TmConfig> built = co_await config_.getAndOrStoreConfig();
  if (!built) {
    Publish(QuarlStatus::disconnected);
    co_return built.error();
  }
  kivo::TmConfig config = std::move(*built);
  grpc_port_ = config.grpc().port();
  Log().I(fmt::format("db server port: {}", config.service_port()));

  const bool tun = prefs_.inboundMode() == tm::InboundMode::tun;
  if (tun && prefs_.showRpmNotice() && is_rpm_ && is_rpm_()) {
    bool okay = co_await dialogs_.rpmNotice();
    prefs_.setShowRpmNotice(false);
    if (!okay) {
      Publish(QuarlStatus::disconnected);
      co_return Error();
    }
  }

  std::optional<std::string> password = remembered_.Get();
  if (!password && tun && !(is_admin_ && is_admin_())) {
    std::optional<SudoAnswer> answer = co_await dialogs_.sudoPassword();
    if (answer) {
      password = answer->password;
      if (answer->remember) remembered_.Set(answer->password);
      explicit_bzero(answer->password.data(), answer->password.size());
    }
  }

  platform_seen_.reset();
  Error err = co_await platform_.start(config, config_path_, password);
  // Dynamic ports are free when chosen and may be taken by the time the core binds them: once,
  // with new ones.
  if (err && prefs_.inboundMode() == tm::InboundMode::systemProxy &&
      prefs_.dynamicSystemProxyPorts() &&
      err.Message().find("address already in use") != std::string::npos) {
    Log().I("start failed on a system proxy port, trying new ports", err.Message());
    Result<kivo::TmConfig> again = co_await config_.getAndOrStoreConfig();
    if (!again) {
      if (password) explicit_bzero(password->data(), password->size());
      Publish(QuarlStatus::unknown);
      co_return again.error();
    }
    config = std::move(*again);
    err = co_await platform_.start(config, config_path_, password);
  }
  if (err && err.Message().find("failed to UpdateGeo") != std::string::npos) {
    Log().I("start failed to UpdateGeo, writing the built-in geo files", err.Message());
    if (write_static_geo_) {
      Error geo = co_await write_static_geo_();
      if (geo) Log().I("writeStaticGeo error", geo.Message());
    }
    err = co_await platform_.start(config, config_path_, password);
    if (password) explicit_bzero(password->data(), password->size());
    if (err) co_return err;
  } else if (err) {
    if (password) explicit_bzero(password->data(), password->size());
    Publish(QuarlStatus::unknown);
    // A root core that ends at once (sudo refusing the password) reports its end before its
    // start returns: no later change would leave `unknown`, so the delivered end counts now.
    if (platform_seen_ == TmStatus::disconnected) Publish(QuarlStatus::disconnected);
    co_return err;
  }

  const uint64_t stops_when_up = stops_begun_;
  if (prefs_.inboundMode() == tm::InboundMode::systemProxy) {
    const kivo::inbound::ProxyInboundConfig* http = nullptr;
    const kivo::inbound::ProxyInboundConfig* socks = nullptr;
    for (const auto& h : config.inbound_manager().handlers()) {
      if (h.tag() == "http" && http == nullptr) http = &h;
      if (h.tag() == "socks" && socks == nullptr) socks = &h;
    }
    Error proxy_err;
    if (http == nullptr || socks == nullptr) {
      proxy_err = Fail("system proxy mode needs the inbounds tagged \"http\" and \"socks\"");
    } else {
      kivo::sysproxy::SysProxyConfig sys;
      sys.set_http_proxy_address("127.0.0.1");
      sys.set_http_proxy_port(http->port());
      sys.set_socks_proxy_address("127.0.0.1");
      sys.set_socks_proxy_port(socks->port());
      proxy_err = co_await proxy_.setSystemProxy(std::move(sys));
    }
    if (proxy_err) {
      utils::ReportError("start setSystemProxy", proxy_err);
      StopWithoutWaiting();
      if (password) explicit_bzero(password->data(), password->size());
      co_return proxy_err;
    }
    if (stops_begun_ == stops_when_up) {
      system_proxy_set_ = true;
    } else {
      // "Disconnect" came while the desktop was being pointed at the core: that stop found no
      // setting to remove, so the desktop would be left sending everything to closed ports.
      Log().I("stopped while setting the system proxy, removing it");
      Error removed = co_await proxy_.removeSystemProxy();
      if (removed) {
        Log().E("removeSystemProxy error", removed.Message());
        utils::ReportError("removeSystemProxy error", removed);
        Snack(Text(l10n::TextId::kRemoveSystemProxyFailed));
        // Kept, as a stop keeps it, for the next stop or the exit to try again.
        system_proxy_set_ = true;
      }
    }
  }

  co_await flushDnsCache(password);
  if (password) explicit_bzero(password->data(), password->size());
  co_return Error();
}

void QuarlController::StopWithoutWaiting() {
  auto stopping = [](QuarlController* self) -> Task<void> { (void)co_await self->stop(); };
  runtime::Spawn(loop_, lifetime_.Ref(), stopping(this), "stop");
}

// DNS cache.

Task<void> QuarlController::flushDnsCache(std::optional<std::string> password) {
  Log().I("Attempting to flush DNS cache on Linux");
  struct Step {
    std::vector<std::string> argv;
    bool through_sudo;
    const char* done;
    const char* missing;
  };
  const std::vector<Step> steps = {
      {{"resolvectl", "flush-caches"},
       false,
       "DNS cache flushed successfully using resolvectl",
       "resolvectl not available: "},
      {{"systemd-resolve", "--flush-caches"},
       false,
       "DNS cache flushed successfully using systemd-resolve",
       "systemd-resolve not available: "},
      {{"systemctl", "restart", "nscd"},
       true,
       "DNS cache flushed successfully by restarting nscd",
       "nscd not available: "},
      {{"systemctl", "restart", "dnsmasq"},
       true,
       "DNS cache flushed successfully by restarting dnsmasq",
       "dnsmasq not available: "},
  };
  for (const Step& step : steps) {
    if (step.through_sudo && !password) continue;
    runtime::CommandRunner* runner = &commands_;
    std::string secret = step.through_sudo ? *password : std::string();
    auto run = [runner, argv = step.argv, through = step.through_sudo,
                secret = std::move(secret)]() mutable -> Result<int> {
      Result<int> status = 0;
      if (through) {
        status = utils::runCmds(*runner, argv, secret);
      } else {
        Result<runtime::CommandResult> r = runner->Run(argv);
        if (r) {
          status = r->Status();
        } else {
          status = quarl::Err(r.error());
        }
      }
      explicit_bzero(secret.data(), secret.size());
      return status;
    };
    Result<int> status = co_await blocking_.Run(std::move(run));
    if (status && *status == 0) {
      Log().I(step.done);
      co_return;
    }
    const std::string why =
        status ? fmt::format("exit code {}", *status) : status.error().Message();
    Log().I(std::string(step.missing) + why);
  }
  Log().W("Could not flush DNS cache - no supported DNS caching service found");
}

// Stop and restart.

Task<Error> QuarlController::stop() {
  Log().I("stop");
  ++stops_begun_;
  CancelCommunicate();
  CancelTableWatches();
  Error err = co_await platform_.stop();
  if (!err) {
    DropClient();
    Log().I("stop done");
  } else {
    Log().E("stop error", err.Message());
    utils::ReportError("stop error", err);
  }
  if (system_proxy_set_) {
    Error removed = co_await proxy_.removeSystemProxy();
    if (removed) {
      Log().E("removeSystemProxy error", removed.Message());
      utils::ReportError("removeSystemProxy error", removed);
      Snack(Text(l10n::TextId::kRemoveSystemProxyFailed));
    } else {
      system_proxy_set_ = false;
    }
  }
  co_return err;
}

Task<Error> QuarlController::restart() {
  if (restarting_) {
    // The running cycle may have built its configuration before this caller stored its change
    // (a start looks connected while it still flushes the DNS cache): one more cycle follows.
    restart_again_ = true;
    co_return Error();
  }
  restarting_ = true;
  Error err;
  do {
    co_await waitForConnectedIfConnecting();
    // Asks made before this cycle's stop are in the configuration its start builds.
    restart_again_ = false;
    if (!Connected()) break;
    err = co_await stop();
    if (err) break;
    co_await WaitForPlatformDisconnected();
    err = co_await start();
  } while (!err && restart_again_);
  restart_again_ = false;
  restarting_ = false;
  co_return err;
}

Task<Error> QuarlController::changeInboundMode() {
  co_await waitForConnectedIfConnecting();
  if (!Connected()) co_return Error();
  Error err = co_await stop();
  if (err) co_return err;
  co_await WaitForPlatformDisconnected();
  co_return co_await start();
}

Task<Error> QuarlController::stopIfConnected() {
  co_await waitForConnectedIfConnecting();
  if (!Connected()) co_return Error();
  co_return co_await stop();
}

Task<void> QuarlController::beforeExitCleanup() {
  Log().I("beforeExitCleanup");
  // A start still under way finishes first: what it sets on the desktop is then known, and taken
  // back below rather than left behind after the exit.
  if (*starting_.Value()) {
    auto idle = [](const bool& starting) { return !starting; };
    co_await FirstValue<bool>(starting_, idle);
  }
  Error err;
  if (Connected() && prefs_.inboundMode() == tm::InboundMode::tun) err = co_await stop();
  if (!err && system_proxy_set_) {
    err = co_await proxy_.removeSystemProxy();
    if (!err) system_proxy_set_ = false;
  }
  if (err) {
    Log().E("_beforeExitCleanup", err.Message());
    utils::ReportError("_beforeExitCleanup", err);
  }
  remembered_.Wipe();
}

// The control channel.

void QuarlController::DropClient() {
  client_.reset();
  channel_.reset();
}

Task<Result<std::shared_ptr<Stub>>> QuarlController::getQuarlClient() {
  if (client_) co_return client_;
  // Opening a channel connects nothing yet and cannot wait, so no second caller can arrive while
  // it is being made: one channel per start.
  channel_ = grpc_bridge::OpenUnixChannel(socket_path_);
  if (!channel_) {
    Error err = Fail("cannot open the control channel");
    Snack(err.Message());
    Log().E("get quarl client error", err.Message());
    utils::ReportError("get quarl client error", err);
    co_return quarl::Err(err);
  }
  client_ = std::shared_ptr<Stub>(gs::GrpcService::NewStub(channel_));
  co_return client_;
}

Task<Result<QuarlController::Stream<kivo::userlogger::UserLogMessage>>>
QuarlController::userLogStream() {
  auto got = co_await getQuarlClient();
  if (!got) co_return quarl::Err(got.error());
  auto stub = *got;
  auto start = QUARL_STREAM(UserLogStream);
  co_return grpc_bridge::ServerStream<kivo::userlogger::UserLogMessage>::Open(
      loop_, start, gs::UserLogStreamRequest());
}

Task<Result<QuarlController::Stream<gs::StatsResponse>>> QuarlController::outboundStatsStream(
    uint32_t interval_seconds) {
  auto got = co_await getQuarlClient();
  if (!got) co_return quarl::Err(got.error());
  auto stub = *got;
  auto start = QUARL_STREAM(GetStatsStream);
  gs::GetStatsRequest request;
  request.set_interval(interval_seconds);
  co_return grpc_bridge::ServerStream<gs::StatsResponse>::Open(loop_, start, request);
}

Task<Result<QuarlController::Stream<gs::RealmServerStatus>>> QuarlController::realmStatusStream() {
  auto got = co_await getQuarlClient();
  if (!got) co_return quarl::Err(got.error());
  auto stub = *got;
  auto start = QUARL_STREAM(GetRealmStatusStream);
  gs::GetRealmStatusStreamRequest request;
  request.set_interval(5);
  co_return grpc_bridge::ServerStream<gs::RealmServerStatus>::Open(loop_, start, request);
}

Task<Result<std::map<std::string, std::vector<std::string>>>> QuarlController::selectedHandlers() {
  if (!co_await ConnectedAfterWait()) co_return quarl::Err(Fail("not connected"));
  auto got = co_await getQuarlClient();
  if (!got) co_return quarl::Err(got.error());
  auto stub = *got;
  auto send = QUARL_RPC(SelectedHandlers);
  auto r = co_await grpc_bridge::Unary<gs::SelectedHandlersResponse>(send,
                                                                     gs::SelectedHandlersRequest());
  if (!r) co_return quarl::Err(r.error());
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [selector, tags] : r->selected_handlers()) {
    out[selector].assign(tags.strings().begin(), tags.strings().end());
  }
  co_return out;
}

Task<Result<std::vector<std::string>>> QuarlController::outboundHandlers() {
  if (!co_await ConnectedAfterWait()) co_return quarl::Err(Fail("not connected"));
  auto got = co_await getQuarlClient();
  if (!got) co_return quarl::Err(got.error());
  auto stub = *got;
  auto send = QUARL_RPC(CurrentOutbound);
  auto r =
      co_await grpc_bridge::Unary<gs::CurrentOutboundResponse>(send, gs::CurrentOutboundRequest());
  if (!r) co_return quarl::Err(r.error());
  co_return std::vector<std::string>(r->outbound_tags().begin(), r->outbound_tags().end());
}

Task<Result<uint32_t>> QuarlController::rttTest(std::string address, uint32_t port) {
  if (!co_await ConnectedAfterWait()) co_return quarl::Err(Fail("not connected"));
  auto got = co_await getQuarlClient();
  if (!got) co_return quarl::Err(got.error());
  auto stub = *got;
  auto send = QUARL_RPC(RttTest);
  gs::RttTestRequest request;
  request.set_addr(address);
  request.set_port(port);
  auto r = co_await grpc_bridge::Unary<gs::RttTestResponse>(send, request);
  if (!r) co_return quarl::Err(r.error());
  co_return r->ping();
}

// The Communicate stream.

void QuarlController::OpenCommunicate() {
  Log().I("communicate");
  if (!Connected() || communicate_) return;
  auto open = [](QuarlController* self) -> Task<void> {
    auto got = co_await self->getQuarlClient();
    if (!got || !self->Connected() || self->communicate_) co_return;
    auto stub = *got;
    auto start = QUARL_STREAM(Communicate);
    self->communicate_ = grpc_bridge::ServerStream<gs::CommunicateMessage>::Open(
        self->loop_, start, gs::CommunicateRequest());
    auto* stream = self->communicate_.get();
    stream->Values().Listen([self](const gs::CommunicateMessage& m) { self->OnCommunicate(m); });
    stream->OnError([self](const Error& e) {
      Log().I("communicate stream on error", e.Message());
      const TmStatus before = self->platform_.state();
      Log().I(fmt::format("current status: {}", tm::TmStatusName(before)));
      self->communicate_retry_ = self->loop_.After(std::chrono::seconds(1), [self, before] {
        self->communicate_.reset();
        if (before == TmStatus::connected) self->OpenCommunicate();
      });
    });
    stream->Values().OnDone([self, stream] {
      // A normal end: forget the stream, open no new one.
      if (!stream->Failure()) {
        self->loop_.Post([self, stream] {
          if (self->communicate_.get() == stream) self->communicate_.reset();
        });
      }
    });
  };
  runtime::Spawn(loop_, lifetime_.Ref(), open(this), "communicate");
}

void QuarlController::CancelCommunicate() {
  communicate_retry_.Cancel();
  communicate_.reset();
}

void QuarlController::OnCommunicate(const gs::CommunicateMessage& m) {
  switch (m.message_case()) {
    case gs::CommunicateMessage::kHandlerError:
      Log().I(m.handler_error().tag() + " handler error", m.handler_error().error());
      break;
    case gs::CommunicateMessage::kHandlerBeingUsed: {
      const auto& used = m.handler_being_used();
      std::string tags;
      for (const auto& t : used.tags()) tags += (tags.empty() ? "" : ", ") + t;
      Log().I("handler being used, " + used.selector() + ", " + tags);
      handler_being_used_.Add(used);
      break;
    }
    case gs::CommunicateMessage::kHandlerUpdated:
      Log().I(fmt::format("handler updated, {}", m.handler_updated().id()));
      if (handler_updated_) handler_updated_(m.handler_updated().id());
      break;
    case gs::CommunicateMessage::kSubscriptionUpdate: {
      Log().I("subscription update");
      auto added = handlerAdded();
      runtime::Spawn(loop_, lifetime_.Ref(), std::move(added), "handlerAdded");
      if (database_) {
        if (database::AppDatabase* db = database_()) {
          db->NotifyUpdates({database::TableUpdate{"subscriptions"}});
        }
      }
      break;
    }
    default:
      break;
  }
}

// Table watches.

void QuarlController::StartTableWatches() {
  CancelTableWatches();
  database::AppDatabase* db = database_ ? database_() : nullptr;
  if (db == nullptr) return;
  static constexpr std::array<const char*, 6> kLogs = {
      "atomic domain set update", "geo domain set update", "atomic ip set update",
      "great ip set update",      "cidr update",           "app id update"};
  for (size_t i = 0; i < kWatchedTables.size(); ++i) {
    auto first = std::make_shared<bool>(true);
    std::function<int(SQLite::Database&)> read = [](SQLite::Database&) { return 0; };
    const char* line = kLogs[i];
    std::function<void(Result<int>)> on_rows = [this, first, line](Result<int>) {
      if (*first) {
        *first = false;  // the current contents
        return;
      }
      Log().I(line);
      runtime::Spawn(loop_, lifetime_.Ref(), UpdateGeo(), "updateGeo");
    };
    watches_[i] = db->Watch<int>({kWatchedTables[i]}, std::move(read), std::move(on_rows));
  }
}

void QuarlController::CancelTableWatches() {
  for (auto& w : watches_) w.reset();
}

Task<void> QuarlController::UpdateGeo() {
  Result<kivo::TmConfig> config = co_await config_.getAndOrStoreConfig();
  Result<std::shared_ptr<Stub>> got = quarl::Err(Error());
  if (config) {
    got = co_await getQuarlClient();
  } else {
    got = quarl::Err(config.error());
  }
  if (!got) {
    Log().E("updateGeo error", got.error().Message());
    Snack(got.error().Message());
    StopWithoutWaiting();
    co_return;
  }
  auto stub = *got;
  auto send = QUARL_RPC(UpdateGeo);
  gs::UpdateGeoRequest request;
  *request.mutable_geo() = config->geo();
  runtime::Spawn(loop_, lifetime_.Ref(),
                 SendAndLog<gs::UpdateGeoResponse>(send, std::move(request), "UpdateGeo"),
                 "UpdateGeo");
}

// Live changes.

Task<Error> QuarlController::RebuildConfig() {
  Result<kivo::TmConfig> config = co_await config_.getAndOrStoreConfig();
  co_return config ? Error() : config.error();
}

Task<bool> QuarlController::IsCurrentModeSelector(std::string tag) {
  Result<std::vector<std::string>> selectors = co_await config_.currentModeSelectors();
  if (!selectors) co_return false;
  for (const auto& s : *selectors) {
    if (s == tag) co_return true;
  }
  co_return false;
}

Task<Error> QuarlController::notifyHandlerChange() {
  if (!co_await ConnectedAfterWait()) co_return Error();
  auto got = co_await getQuarlClient();
  if (!got) co_return got.error();
  auto stub = *got;
  auto send = QUARL_RPC(NotifyHandlerChange);
  auto r =
      co_await grpc_bridge::Unary<gs::HandlerChangeNotifyResponse>(send, gs::HandlerChangeNotify());
  co_return r ? Error() : r.error();
}

Task<Error> QuarlController::handlerSelectedChange() { co_return co_await notifyHandlerChange(); }

Task<Error> QuarlController::handlerAdded() {
  if (!co_await ConnectedAfterWait()) co_return Error();
  Error err = co_await notifyHandlerChange();
  if (err) co_return err;
  if (status() != QuarlStatus::connected) co_return Error();
  Result<NodeSets> sets = co_await config_.getNodeSet();
  if (!sets) co_return sets.error();
  auto got = co_await getQuarlClient();
  if (!got) co_return got.error();
  auto stub = *got;
  auto domains = QUARL_RPC(ReplaceGeoDomains);
  gs::ReplaceDomainSetRequest dr;
  *dr.mutable_set() = sets->domains;
  auto d = co_await grpc_bridge::Unary<gs::Receipt>(domains, dr);
  if (!d) co_return d.error();
  auto ips = QUARL_RPC(ReplaceGeoIPs);
  gs::ReplaceIPSetRequest ir;
  *ir.mutable_set() = sets->ips;
  auto i = co_await grpc_bridge::Unary<gs::Receipt>(ips, ir);
  co_return i ? Error() : i.error();
}

Task<Error> QuarlController::handlersRemoved() { co_return co_await handlerAdded(); }

Task<void> QuarlController::updateHandlerSpeed(std::string tag, int32_t speed) {
  if (!Connected()) co_return;
  auto got = co_await getQuarlClient();
  if (!got) co_return;
  auto stub = *got;
  auto send = QUARL_RPC(SetOutboundHandlerSpeed);
  gs::SetOutboundHandlerSpeedRequest request;
  request.set_tag(tag);
  request.set_speed(speed);
  runtime::Spawn(loop_, lifetime_.Ref(),
                 SendAndLog<gs::SetOutboundHandlerSpeedResponse>(send, std::move(request),
                                                                 "SetOutboundHandlerSpeed"));
}

Task<Error> QuarlController::selectorBalancingStrategyChange(
    std::string tag, kivo::router::SelectorConfig::BalanceStrategy strategy) {
  if (!co_await ConnectedAfterWait()) co_return Error();
  if (!co_await IsCurrentModeSelector(tag)) co_return Error();
  auto got = co_await getQuarlClient();
  Error err = got ? Error() : got.error();
  if (!err) {
    auto stub = *got;
    auto send = QUARL_RPC(UpdateSelectorBalancer);
    gs::UpdateSelectorBalancerRequest request;
    request.set_tag(tag);
    request.set_balance_strategy(strategy);
    auto r = co_await grpc_bridge::Unary<gs::Receipt>(send, request);
    if (!r) err = r.error();
  }
  if (!err) err = co_await RebuildConfig();
  if (err) StopWithoutWaiting();
  co_return err;
}

Task<Error> QuarlController::selectorSelectStrategyOrLandhandlerChange(
    kivo::router::SelectorConfig selector) {
  if (!co_await ConnectedAfterWait()) co_return Error();
  if (!co_await IsCurrentModeSelector(selector.tag())) co_return Error();
  auto got = co_await getQuarlClient();
  Error err = got ? Error() : got.error();
  if (!err) {
    auto stub = *got;
    auto send = QUARL_RPC(ChangeSelector);
    gs::ChangeSelectorRequest request;
    *request.add_selectors_to_add() = selector;
    auto r = co_await grpc_bridge::Unary<gs::ChangeSelectorResponse>(send, request);
    if (!r) err = r.error();
  }
  if (!err) {
    using SC = kivo::router::SelectorConfig;
    if (selector.tag() == pref_helper::kProxySelectorTag &&
        selector.strategy() != SC::MOST_THROUGHPUT && selector.strategy() != SC::LEAST_PING) {
      handler_being_used_.Add(gs::HandlerBeingUsed());
    }
    err = co_await RebuildConfig();
  }
  if (err) StopWithoutWaiting();
  co_return err;
}

Task<Error> QuarlController::selectorFilterChange(kivo::router::SelectorConfig selector) {
  if (!co_await ConnectedAfterWait()) co_return Error();
  if (!co_await IsCurrentModeSelector(selector.tag())) co_return Error();
  auto got = co_await getQuarlClient();
  Error err = got ? Error() : got.error();
  if (!err) {
    auto stub = *got;
    auto send = QUARL_RPC(UpdateSelectorFilter);
    gs::UpdateSelectorFilterRequest request;
    request.set_tag(selector.tag());
    *request.mutable_filter() = selector.filter();
    auto r = co_await grpc_bridge::Unary<gs::Receipt>(send, request);
    if (!r) err = r.error();
  }
  if (!err) err = co_await RebuildConfig();
  if (err) StopWithoutWaiting();
  co_return err;
}

Task<Error> QuarlController::selectorRemove(std::string tag) {
  if (!co_await ConnectedAfterWait()) co_return Error();
  auto got = co_await getQuarlClient();
  Error err = got ? Error() : got.error();
  if (!err) {
    auto stub = *got;
    auto send = QUARL_RPC(ChangeSelector);
    gs::ChangeSelectorRequest request;
    request.set_selector_to_remove(tag);
    auto r = co_await grpc_bridge::Unary<gs::ChangeSelectorResponse>(send, request);
    if (!r) err = r.error();
  }
  if (!err) err = co_await RebuildConfig();
  if (err) StopWithoutWaiting();
  co_return err;
}

Task<Error> QuarlController::routingModeChange() {
  if (!co_await ConnectedAfterWait()) co_return Error();
  Result<kivo::TmConfig> config = co_await config_.getAndOrStoreConfig();
  Result<std::shared_ptr<Stub>> got = quarl::Err(Error());
  if (config) {
    got = co_await getQuarlClient();
  } else {
    got = quarl::Err(config.error());
  }
  if (!got) {
    StopWithoutWaiting();
    co_return got.error();
  }
  auto stub = *got;
  auto send = QUARL_RPC(ChangeRoutingMode);
  gs::ChangeRoutingModeRequest request;
  *request.mutable_router_config() = config->router();
  *request.mutable_geo_config() = config->geo();
  *request.mutable_dns_config() = config->dns();
  runtime::Spawn(
      loop_, lifetime_.Ref(),
      SendAndLog<gs::ChangeRoutingModeResponse>(send, std::move(request), "ChangeRoutingMode"));
  co_return Error();
}

Task<Error> QuarlController::resetUserLogging(bool enable, bool app_id, bool session_end,
                                              bool realtime_usage) {
  if (!co_await ConnectedAfterWait()) co_return Error();
  auto got = co_await getQuarlClient();
  if (!got) co_return got.error();
  auto stub = *got;
  auto send = QUARL_RPC(ResetUserLogging);
  gs::ResetUserLoggingRequest request;
  request.set_enable(enable);
  request.set_app_id(app_id);
  request.set_session_end(session_end);
  request.set_realtime_usage(realtime_usage);
  auto r = co_await grpc_bridge::Unary<gs::ResetUserLoggingResponse>(send, request);
  co_return r ? Error() : r.error();
}

Task<Error> QuarlController::setFakeDns(bool enable) {
  if (!co_await ConnectedAfterWait()) co_return Error();
  auto got = co_await getQuarlClient();
  Error err = got ? Error() : got.error();
  if (!err) {
    auto stub = *got;
    auto send = QUARL_RPC(SwitchFakeDns);
    gs::SwitchFakeDnsRequest request;
    request.set_enable(enable);
    runtime::Spawn(
        loop_, lifetime_.Ref(),
        SendAndLog<gs::SwitchFakeDnsResponse>(send, std::move(request), "SwitchFakeDns"));
    err = co_await RebuildConfig();
  }
  if (err) StopWithoutWaiting();
  co_return err;
}

Task<void> QuarlController::addGeoDomain(std::string domain_set_name,
                                         kivo::common::geo::Domain domain) {
  if (!co_await ConnectedAfterWait()) co_return;
  auto got = co_await getQuarlClient();
  Error err = got ? Error() : got.error();
  if (!err) {
    auto stub = *got;
    auto send = QUARL_RPC(AddGeoDomain);
    gs::AddGeoDomainRequest request;
    request.set_domain_set_name(domain_set_name);
    *request.mutable_domain() = domain;
    auto r = co_await grpc_bridge::Unary<gs::Receipt>(send, request);
    if (!r) err = r.error();
  }
  if (err) {
    Log().E("addGeoDomain error", err.Message());
    Snack(err.Message());
    StopWithoutWaiting();
  }
}

Task<void> QuarlController::removeGeoDomain(std::string domain_set_name,
                                            kivo::common::geo::Domain domain) {
  if (!co_await ConnectedAfterWait()) co_return;
  auto got = co_await getQuarlClient();
  Error err = got ? Error() : got.error();
  if (!err) {
    auto stub = *got;
    auto send = QUARL_RPC(RemoveGeoDomain);
    gs::RemoveGeoDomainRequest request;
    request.set_domain_set_name(domain_set_name);
    *request.mutable_domain() = domain;
    auto r = co_await grpc_bridge::Unary<gs::Receipt>(send, request);
    if (!r) err = r.error();
  }
  if (err) {
    Log().E("removeGeoDomain error", err.Message());
    Snack(err.Message());
    StopWithoutWaiting();
  }
}

Task<void> QuarlController::setSubscriptionAutoUpdate(bool enable) {
  if (!co_await ConnectedAfterWait()) co_return;
  auto got = co_await getQuarlClient();
  if (!got) co_return;
  auto stub = *got;
  auto send = QUARL_RPC(SetAutoSubscriptionUpdate);
  gs::SetAutoSubscriptionUpdateRequest request;
  request.set_enable(enable);
  runtime::Spawn(loop_, lifetime_.Ref(),
                 SendAndLog<gs::Receipt>(send, std::move(request), "SetAutoSubscriptionUpdate"));
}

Task<void> QuarlController::setSubscriptionInterval(int32_t interval) {
  if (!co_await ConnectedAfterWait()) co_return;
  auto got = co_await getQuarlClient();
  if (!got) co_return;
  auto stub = *got;
  auto send = QUARL_RPC(SetSubscriptionInterval);
  gs::SetSubscriptionIntervalRequest request;
  request.set_interval(interval);
  runtime::Spawn(loop_, lifetime_.Ref(),
                 SendAndLog<gs::SetSubscriptionIntervalResponse>(send, std::move(request),
                                                                 "SetSubscriptionInterval"));
}

Task<void> QuarlController::onSystemProxyChange() {
  if (!co_await ConnectedAfterWait()) co_return;
  Result<kivo::TmConfig> config = co_await config_.getAndOrStoreConfig();
  const bool share = prefs_.proxyShare();
  const char* failed = share ? "add proxyShare inbound error" : "remove proxyShare inbound error";
  if (!config) {
    Log().E(failed, config.error().Message());
    co_return;
  }
  auto got = co_await getQuarlClient();
  if (!got) {
    Log().E(failed, got.error().Message());
    co_return;
  }
  auto stub = *got;
  if (share) {
    const kivo::inbound::ProxyInboundConfig* inbound = nullptr;
    for (const auto& h : config->inbound_manager().handlers()) {
      if (h.tag() == "proxyShare") inbound = &h;
    }
    if (inbound == nullptr) {
      Log().E(failed, "no inbound tagged proxyShare");
      co_return;
    }
    auto send = QUARL_RPC(AddInbound);
    gs::AddInboundRequest request;
    *request.mutable_handler_config() = *inbound;
    auto r = co_await grpc_bridge::Unary<gs::AddInboundResponse>(send, request);
    if (!r) {
      Log().E(failed, r.error().Message());
    } else {
      Log().I("proxyShare inbound added");
    }
  } else {
    auto send = QUARL_RPC(RemoveInbound);
    gs::RemoveInboundRequest request;
    request.set_tag("proxyShare");
    auto r = co_await grpc_bridge::Unary<gs::RemoveInboundResponse>(send, request);
    if (!r) {
      Log().E(failed, r.error().Message());
    } else {
      Log().I("proxyShare inbound removed");
    }
  }
}

}  // namespace corvane::controller
