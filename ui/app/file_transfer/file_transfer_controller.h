#pragma once

// `FileTransferController`: the one holder of both directions of a file transfer for the whole
// run, so that a transfer goes on when its page closes. The core does the transfer; the
// controller opens its receive and send calls, keeps the last event of each and the text of the
// last failure, and computes the share address through jobs that never overlap.
//
// Each direction is the state of its last event together with whether its call is open:
//
//   receive: startReceive -> STARTING (local) -> the core's STARTING, WAITING (with the share
//            address), then per file TRANSFERRING and COMPLETED or FAILED, the call staying open;
//            stopReceive turns any state but COMPLETED and FAILED into CANCELLED (local, share
//            address kept);
//   send:    startSend -> CONNECTING (local) -> the core's CONNECTING, TRANSFERRING, then
//            COMPLETED, FAILED or CANCELLED, which close it; stopSend(reset) as stopReceive.
//
// A call that cannot be set up, and a stream that fails, end in a local FAILED event whose error
// is the failure's text; nothing escapes `startReceive` or `startSend`. A stream that ends leaves
// the state as it is and only marks the call closed.
//
// Every change ends with a notification. Loop thread only.

#include "kivo/api/api.pb.h"
#include "ui/app/file_transfer/file_transfer_config.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/holders.h"

#include <memory>
#include <optional>
#include <string>

namespace corvane::file_transfer {

using Event = kivo::api::FileTransferEvent;

class FileTransferController : public runtime::Notifier {
 public:
  FileTransferController(runtime::Loop& loop, FileTransferDeps deps);
  ~FileTransferController() override;

  // Opens a receive call unless one runs (or its last event says it runs).
  runtime::Task<void> startReceive(bool signedIn);
  runtime::Task<void> stopReceive();
  // Opens a send call, closing a previous one first.
  runtime::Task<void> startSend(std::string file_path, std::string realm_url);
  runtime::Task<void> stopSend(bool reset = true);

  // Queued jobs: each starts once the one before it has ended, either way.
  // Computes the share address and stores it when it changed; failures are only logged.
  runtime::Task<void> ensureShareUrl(bool signedIn);
  // A new realm id on the chosen server; a running receiver restarts on it. Failures reach the
  // caller ("empty share url", the realm secret's failure, the core's errors).
  runtime::Task<quarl::Error> regenerateShareUrl(bool signedIn, std::string realmHost,
                                                 std::optional<int> realmPort);

  // Moves secrets an earlier run kept in the preferences to the secure storage (once, at start;
  // a failure is logged and the next build tries again), then reads the last share address from
  // there.
  void StartMigration();

  void setPageOpen(bool open);
  void dismissMiniBar();
  // Closes both calls; nothing is notified after it.
  void dispose();

  const std::optional<Event>& event() const { return event_; }
  const std::optional<Event>& sendEvent() const { return send_event_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& sendError() const { return send_error_; }
  bool receiveActive() const { return receive_active_; }
  bool sendActive() const { return send_active_; }
  bool pageOpen() const { return page_open_; }
  bool miniBarDismissed() const { return mini_bar_dismissed_; }

  std::string shareUrl() const;
  bool isReceiving() const;
  bool isReceiveTransferring() const;
  bool isSending() const;
  bool showMiniBar() const;
  // The event the mini bar shows, and whether it is the send side's.
  const Event* miniEvent() const;
  bool miniIsSend() const;

  std::string saveDir() const { return resolvedFileTransferSaveDir(deps_); }

 private:
  struct Call;
  using CallPtr = std::shared_ptr<Call>;

  runtime::Task<void> ListenReceive(CallPtr call);
  runtime::Task<void> ListenSend(CallPtr call);
  void FailReceive(const std::string& text);
  void FailSend(const std::string& text);
  static void Close(CallPtr& call);
  void Notify();
  // The bodies of the operations, run for the controller itself so that a caller that goes away
  // (a closed page) never leaves a half-done start behind.
  runtime::Task<void> StartReceiveBody(bool signedIn);
  runtime::Task<void> StartSendBody(std::string file_path, std::string realm_url);
  runtime::Task<void> StopReceiveBody();
  runtime::Task<void> StopSendBody(bool reset);
  runtime::Task<quarl::Error> EnsureJob(bool signedIn);
  runtime::Task<quarl::Error> RegenerateJob(bool signedIn, std::string realmHost,
                                            std::optional<int> realmPort);
  runtime::Task<quarl::Error> Queued(runtime::Task<quarl::Error> job);
  runtime::Task<void> Own(runtime::Task<void> body);
  runtime::Task<void> Migrate();
  // The last share address, trimmed; written through to the secure storage.
  void StoreShareUrl(const std::string& url);
  runtime::Task<void> WriteShareUrl(std::string url);
  runtime::Task<quarl::Error> Own(runtime::Task<quarl::Error> body);

  FileTransferDeps deps_;
  CallPtr receive_, send_;
  std::optional<Event> event_, send_event_;
  bool receive_active_ = false, send_active_ = false;
  std::optional<std::string> error_, send_error_;
  // The end of the last share-address job: the next one waits for it.
  std::optional<runtime::SharedCompletion<bool>> share_url_queue_;
  bool page_open_ = false, mini_bar_dismissed_ = false;
  bool disposed_ = false;
  // What the secure storage holds as the last share address (read at start).
  std::optional<std::string> stored_share_url_;
};

// The texts of the states as the page and the mini bar show them ("Starting…" to "Cancelled");
// none for any other state.
std::optional<l10n::TextId> statusLabel(Event::State state);
// "1023 B", "1.0 KB", "1024.0 MB", "1.0 GB".
std::string formatBytes(uint64_t count);
// The bytes done, and " / " and the total when there is one.
std::string progressLabel(const Event& event);
// Done / total limited to 0..1; none without a total.
std::optional<double> progressOf(const Event* event);

}  // namespace corvane::file_transfer
