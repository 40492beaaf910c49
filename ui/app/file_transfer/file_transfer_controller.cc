#include "ui/app/file_transfer/file_transfer_controller.h"

#include "common/strings/strings.h"
#include "ui/utils/log.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace corvane::file_transfer {

using quarl::Error;
using runtime::Task;

// One open call of either direction. The listener holds it too, so the reader lives until the
// listener has seen the cancellation; `cancelled` tells a listener (or a start still opening the
// call) that the call is no longer the controller's.
struct FileTransferController::Call {
  std::unique_ptr<quarl_api::StreamReader<Event>> reader;
  bool cancelled = false;
};

namespace {

Event Local(Event::State state) {
  Event e;
  e.set_state(state);
  return e;
}

Event Failed(const std::string& text) {
  Event e = Local(Event::STATE_FAILED);
  e.set_error(text);
  return e;
}

bool Ended(const std::optional<Event>& e) {
  return e && (e->state() == Event::STATE_COMPLETED || e->state() == Event::STATE_FAILED);
}

Task<void> RunInto(Task<void> body, runtime::Completion<bool> done) {
  co_await std::move(body);
  done.Complete(true);
}

Task<void> RunErrorInto(Task<Error> body, runtime::Completion<Error> done) {
  Error err = co_await std::move(body);
  done.Complete(std::move(err));
}

}  // namespace

FileTransferController::FileTransferController(runtime::Loop& loop, FileTransferDeps deps)
    : Notifier(loop), deps_(std::move(deps)) {}

FileTransferController::~FileTransferController() {
  // The listeners resume once more, see their call cancelled, and end without touching this.
  Close(receive_);
  Close(send_);
}

void FileTransferController::Close(CallPtr& call) {
  if (!call) return;
  call->cancelled = true;
  if (call->reader) call->reader->Cancel();
  call.reset();
}

void FileTransferController::Notify() {
  if (!disposed_) NotifyListeners();
}

Task<void> FileTransferController::Own(Task<void> body) {
  runtime::Completion<bool> done(GetLoop());
  Start(RunInto(std::move(body), done), "file transfer");
  co_await done.Wait();
}

Task<Error> FileTransferController::Own(Task<Error> body) {
  runtime::Completion<Error> done(GetLoop());
  Start(RunErrorInto(std::move(body), done), "file transfer");
  co_return co_await done.Wait();
}

// Receiving.

Task<void> FileTransferController::startReceive(bool signedIn) {
  co_await Own(StartReceiveBody(signedIn));
}

Task<void> FileTransferController::StartReceiveBody(bool signedIn) {
  if (isReceiving()) co_return;
  co_await StopReceiveBody();
  error_.reset();
  receive_active_ = true;
  mini_bar_dismissed_ = false;
  event_ = Local(Event::STATE_STARTING);
  Notify();

  auto call = std::make_shared<Call>();
  receive_ = call;
  kivo::api::StartFileReceiveRequest request;
  request.set_save_dir(saveDir());
  auto inbound = co_await buildFileTransferInbound(deps_, signedIn);
  if (call->cancelled) co_return;
  if (!inbound) {
    utils::Logger().E("startReceive failed", inbound.error().Message());
    co_return FailReceive(inbound.error().Message());
  }
  *request.mutable_inbound() = std::move(*inbound);
  auto reader = co_await deps_.api.startFileReceiveStream(std::move(request));
  if (call->cancelled) {
    if (reader) (*reader)->Cancel();
    co_return;
  }
  if (!reader) {
    utils::Logger().E("startReceive failed", reader.error().Message());
    co_return FailReceive(reader.error().Message());
  }
  call->reader = std::move(*reader);
  Start(ListenReceive(call), "file receive");
}

Task<void> FileTransferController::ListenReceive(CallPtr call) {
  while (true) {
    auto next = co_await call->reader->Next();
    if (call->cancelled) co_return;
    if (!next) {
      utils::Logger().E("file receive stream error", next.error().Message());
      co_return FailReceive(next.error().Message());
    }
    if (!*next) {
      receive_active_ = false;
      receive_.reset();
      co_return Notify();
    }
    Event e = std::move(**next);
    if (e.error().empty()) {
      error_.reset();
    } else {
      error_ = e.error();
    }
    if (!e.share_url().empty()) StoreShareUrl(e.share_url());
    event_ = std::move(e);
    Notify();
  }
}

void FileTransferController::FailReceive(const std::string& text) {
  error_ = text;
  event_ = Failed(text);
  receive_active_ = false;
  receive_.reset();
  Notify();
}

Task<void> FileTransferController::stopReceive() { co_await Own(StopReceiveBody()); }

Task<void> FileTransferController::StopReceiveBody() {
  Close(receive_);
  receive_active_ = false;
  if (event_ && !Ended(event_)) {
    Event cancelled = Local(Event::STATE_CANCELLED);
    cancelled.set_share_url(event_->share_url());
    event_ = std::move(cancelled);
  }
  Notify();
  co_return;
}

// Sending.

Task<void> FileTransferController::startSend(std::string file_path, std::string realm_url) {
  co_await Own(StartSendBody(std::move(file_path), std::move(realm_url)));
}

Task<void> FileTransferController::StartSendBody(std::string file_path, std::string realm_url) {
  send_error_.reset();
  send_active_ = true;
  mini_bar_dismissed_ = false;
  send_event_ = Local(Event::STATE_CONNECTING);
  Notify();
  co_await StopSendBody(false);

  auto call = std::make_shared<Call>();
  send_ = call;
  kivo::api::StartFileSendRequest request;
  request.set_realm_url(std::string(quarl::strings::TrimASCIISpace(realm_url)));
  request.set_file_path(std::move(file_path));
  auto reader = co_await deps_.api.startFileSendStream(std::move(request));
  if (call->cancelled) {
    if (reader) (*reader)->Cancel();
    co_return;
  }
  if (!reader) {
    utils::Logger().E("startSend failed", reader.error().Message());
    co_return FailSend(reader.error().Message());
  }
  call->reader = std::move(*reader);
  Start(ListenSend(call), "file send");
}

Task<void> FileTransferController::ListenSend(CallPtr call) {
  while (true) {
    auto next = co_await call->reader->Next();
    if (call->cancelled) co_return;
    if (!next) {
      utils::Logger().E("file send stream error", next.error().Message());
      co_return FailSend(next.error().Message());
    }
    if (!*next) {
      send_active_ = false;
      send_.reset();
      co_return Notify();
    }
    Event e = std::move(**next);
    if (e.error().empty()) {
      send_error_.reset();
    } else {
      send_error_ = e.error();
    }
    const auto state = e.state();
    if (state == Event::STATE_COMPLETED || state == Event::STATE_FAILED ||
        state == Event::STATE_CANCELLED) {
      send_active_ = false;
    }
    send_event_ = std::move(e);
    Notify();
  }
}

void FileTransferController::FailSend(const std::string& text) {
  send_error_ = text;
  send_event_ = Failed(text);
  send_active_ = false;
  send_.reset();
  Notify();
}

Task<void> FileTransferController::stopSend(bool reset) { co_await Own(StopSendBody(reset)); }

Task<void> FileTransferController::StopSendBody(bool reset) {
  Close(send_);
  send_active_ = false;
  if (reset && send_event_ && !Ended(send_event_)) send_event_ = Local(Event::STATE_CANCELLED);
  Notify();
  co_return;
}

// The share address.

Task<Error> FileTransferController::Queued(Task<Error> job) {
  std::optional<runtime::SharedCompletion<bool>> before = share_url_queue_;
  runtime::SharedCompletion<bool> mine(GetLoop());
  share_url_queue_ = mine;
  if (before) co_await before->Wait();
  Error err = co_await std::move(job);
  mine.Complete(true);
  co_return err;
}

Task<void> FileTransferController::ensureShareUrl(bool signedIn) {
  Error err = co_await Own(Queued(EnsureJob(signedIn)));
  (void)err;
}

Task<Error> FileTransferController::EnsureJob(bool signedIn) {
  auto url = co_await resolveFileTransferShareUrl(deps_, signedIn);
  if (!url) {
    utils::Logger().E("ensureShareUrl failed", url.error().Message());
    co_return Error();
  }
  if (!*url || (*url)->empty()) co_return Error();
  if (stored_share_url_ != **url) {
    StoreShareUrl(**url);
    Notify();
  }
  co_return Error();
}

Task<Error> FileTransferController::regenerateShareUrl(bool signedIn, std::string realmHost,
                                                       std::optional<int> realmPort) {
  co_return co_await Own(Queued(RegenerateJob(signedIn, std::move(realmHost), realmPort)));
}

Task<Error> FileTransferController::RegenerateJob(bool signedIn, std::string realmHost,
                                                  std::optional<int> realmPort) {
  const bool was_receiving = isReceiving();
  BuildOptions options;
  options.newRealmId = true;
  options.realmHost = std::move(realmHost);
  options.realmPort = realmPort;
  auto url = co_await resolveFileTransferShareUrl(deps_, signedIn, std::move(options));
  if (!url) co_return url.error();
  if (!*url || (*url)->empty()) co_return quarl::errors::New("empty share url");
  StoreShareUrl(**url);
  if (event_) event_->set_share_url(**url);
  Notify();
  if (was_receiving) {
    co_await StopReceiveBody();
    co_await StartReceiveBody(signedIn);
  }
  co_return Error();
}

void FileTransferController::StartMigration() { Start(Migrate(), "file transfer secrets"); }

Task<void> FileTransferController::Migrate() {
  Error err = co_await migrateFileTransferSecrets(deps_);
  if (err) utils::Logger().E("moving the file transfer secrets failed", err.Message());
  auto stored = co_await deps_.secrets.read(std::string(kFileTransferShareUrlKey));
  if (!stored) {
    utils::Logger().E("reading the file transfer address failed", stored.error().Message());
    co_return;
  }
  // A newer address learnt meanwhile wins.
  if (stored_share_url_ || !*stored || (*stored)->empty()) co_return;
  stored_share_url_ = **stored;
  Notify();
}

void FileTransferController::StoreShareUrl(const std::string& url) {
  std::string trimmed(quarl::strings::TrimASCIISpace(url));
  if (trimmed.empty()) return;
  stored_share_url_ = trimmed;
  Start(WriteShareUrl(std::move(trimmed)), "store share url");
}

Task<void> FileTransferController::WriteShareUrl(std::string url) {
  Error err = co_await deps_.secrets.write(std::string(kFileTransferShareUrlKey), std::move(url));
  if (err) utils::Logger().E("storing the file transfer address failed", err.Message());
}

// The page and the mini bar.

void FileTransferController::setPageOpen(bool open) {
  if (page_open_ == open) return;
  page_open_ = open;
  if (open) mini_bar_dismissed_ = false;
  Notify();
}

void FileTransferController::dismissMiniBar() {
  mini_bar_dismissed_ = true;
  Notify();
}

void FileTransferController::dispose() {
  Close(receive_);
  Close(send_);
  receive_active_ = send_active_ = false;
  disposed_ = true;
}

std::string FileTransferController::shareUrl() const {
  if (event_ && !event_->share_url().empty()) return event_->share_url();
  return stored_share_url_.value_or("");
}

bool FileTransferController::isReceiving() const {
  if (receive_active_) return true;
  if (!event_) return false;
  const auto s = event_->state();
  return s == Event::STATE_STARTING || s == Event::STATE_WAITING ||
         s == Event::STATE_TRANSFERRING;
}

bool FileTransferController::isReceiveTransferring() const {
  return isReceiving() && event_ && event_->state() == Event::STATE_TRANSFERRING;
}

bool FileTransferController::isSending() const {
  if (send_active_) return true;
  if (!send_event_) return false;
  const auto s = send_event_->state();
  return s == Event::STATE_CONNECTING || s == Event::STATE_TRANSFERRING;
}

bool FileTransferController::showMiniBar() const {
  if (page_open_ || mini_bar_dismissed_) return false;
  if (isSending()) return true;
  if (isReceiving()) {
    if (!event_) return true;
    const auto s = event_->state();
    return s != Event::STATE_COMPLETED && s != Event::STATE_FAILED &&
           s != Event::STATE_CANCELLED;
  }
  return false;
}

const Event* FileTransferController::miniEvent() const {
  if (isSending() && send_event_) return &*send_event_;
  if (isReceiving() && event_) return &*event_;
  if (send_event_) return &*send_event_;
  return event_ ? &*event_ : nullptr;
}

bool FileTransferController::miniIsSend() const {
  if (isSending()) return true;
  if (isReceiving()) return false;
  return send_event_ && (send_event_->state() == Event::STATE_COMPLETED ||
                         send_event_->state() == Event::STATE_FAILED);
}

// Display.

std::optional<l10n::TextId> statusLabel(Event::State state) {
  switch (state) {
    case Event::STATE_STARTING: return l10n::TextId::kFtStarting;
    case Event::STATE_WAITING: return l10n::TextId::kFtWaiting;
    case Event::STATE_CONNECTING: return l10n::TextId::kFtConnecting;
    case Event::STATE_TRANSFERRING: return l10n::TextId::kFtTransferring;
    case Event::STATE_COMPLETED: return l10n::TextId::kFtCompleted;
    case Event::STATE_FAILED: return l10n::TextId::kFtFailed;
    case Event::STATE_CANCELLED: return l10n::TextId::kFtCancelled;
    default: return std::nullopt;
  }
}

std::string formatBytes(uint64_t count) {
  auto one = [](double v, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    return std::string(buf);
  };
  if (count < 1024) return std::to_string(count) + " B";
  if (count < 1048576) return one(static_cast<double>(count) / 1024, "KB");
  if (count >= 1073741824) return one(static_cast<double>(count) / 1073741824, "GB");
  return one(static_cast<double>(count) / 1048576, "MB");
}

std::string progressLabel(const Event& event) {
  std::string text = formatBytes(event.bytes_done());
  if (event.bytes_total() >= 1) text += " / " + formatBytes(event.bytes_total());
  return text;
}

std::optional<double> progressOf(const Event* event) {
  if (event == nullptr || event->bytes_total() == 0) return std::nullopt;
  double v = static_cast<double>(event->bytes_done()) / static_cast<double>(event->bytes_total());
  return std::clamp(v, 0.0, 1.0);
}

}  // namespace corvane::file_transfer
