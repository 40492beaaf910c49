/*
 * A test passes FileApi, TestRealm and TestSecrets to a controller, directly or through Rig, and
 * runs the loop to move its coroutines on. Each stream the controller opens successfully leaves a
 * ScriptedCall in receive_calls or send_calls; the controller reads it through a ScriptedReader
 * while the test feeds the same queue. Requests and attempts are recorded as they arrive, and
 * error fields set beforehand decide which steps fail.
 */
#pragma once

// Stand-ins for the file-transfer tests: an API port that scripts the core's file-transfer
// streams (each opened call is a queue the test pushes events into, and sees cancelled), makes
// certificates and share links without a core, and a secure storage whose writes can be made to
// fail.

#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "ui/app/file_transfer/file_transfer_controller.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/utils/realm.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::file_transfer::testing {

using Event = kivo::api::FileTransferEvent;
namespace hy = kivo::proxy::hysteria;

// kDeviceRealmId is "ft" followed by this id without its dashes, so the two have to be changed
// together.
inline constexpr const char* kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kDeviceRealmId = "ft0f8fad5bd9cb469fa16570867728950e";

// One call the controller opened: the test's end of its stream.
struct ScriptedCall {
  explicit ScriptedCall(runtime::Loop& loop) : queue(loop) {}
  quarl_api::QueuedStreamReader<Event> queue;
  // Set by ScriptedReader::Cancel and not cleared again. It tells a cancel by the controller from
  // a stream that the test ended itself.
  bool cancelled = false;
  // Covers events that need just a state and perhaps a share address. For a file name, byte counts
  // or a save path, build an Event and push it to `queue`.
  void Push(Event::State state, std::string share_url = {}) {
    Event e;
    e.set_state(state);
    e.set_share_url(std::move(share_url));
    queue.Push(std::move(e));
  }
};

// The controller's end of a call. It shares the ScriptedCall with the test, so the test can still
// inspect the call after the controller has destroyed its reader.
class ScriptedReader final : public quarl_api::StreamReader<Event> {
 public:
  explicit ScriptedReader(std::shared_ptr<ScriptedCall> call) : call_(std::move(call)) {}
  runtime::Task<quarl::Result<std::optional<Event>>> Next() override {
    co_return co_await call_->queue.Next();
  }
  void Cancel() override {
    // Marked before the queue is cancelled, so that whatever the queue's Cancel wakes already
    // finds the flag set.
    call_->cancelled = true;
    call_->queue.Cancel();
  }

 private:
  std::shared_ptr<ScriptedCall> call_;
};

// The result of UnpackTo is not looked at: an inbound that carries another protocol message yields
// a default config, with an empty realm.
inline hy::Hysteria2ServerConfig ServerConfigOf(const kivo::inbound::ProxyInboundConfig& inbound) {
  hy::Hysteria2ServerConfig c;
  inbound.protocol().UnpackTo(&c);
  return c;
}

class FileApi final : public quarl_api::ApiClientPort {
 public:
  explicit FileApi(runtime::Loop& loop) : loop_(loop) {}

  // The port methods that file transfer does not use here answer the error "unused", so a test
  // that strays into one sees a failure and not an empty success.
  runtime::Task<quarl::Result<kivo::api::DecodeResponse>> decode(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  runtime::Task<quarl::Result<kivo::api::FetchSubscriptionContentResponse>>
  fetchSubscriptionContent(kivo::api::FetchSubscriptionContentRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  runtime::Task<quarl::Result<kivo::api::HandlerUsableResponse>> handlerUsable(
      kivo::api::HandlerUsableRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  runtime::Task<quarl::Result<int64_t>> rtt(kivo::api::RttTestRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  runtime::Task<quarl::Result<kivo::api::DownloadResponse>> download(
      kivo::api::DownloadRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  // Unlike its neighbours this one succeeds, as a default quarl::Error means no error.
  runtime::Task<quarl::Error> processGeoFiles() override { co_return quarl::Error(); }
  runtime::Task<quarl::Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(
      std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }

  runtime::Task<quarl::Result<kivo::api::GenerateCertResponse>> generateCert(
      std::string domain) override {
    // Counted before the error check, so failed attempts count too. The number also goes into the
    // texts, which makes repeated certificates differ: a first call for "a.test" gives "CERT
    // a.test 1" and "KEY 1", a second "CERT a.test 2" and "KEY 2".
    ++certs;
    if (cert_error) co_return quarl::Err(cert_error);
    kivo::api::GenerateCertResponse r;
    r.set_cert("CERT " + domain + " " + std::to_string(certs));
    r.set_key("KEY " + std::to_string(certs));
    co_return r;
  }

  // A client whose link is the realm address of the inbound under the share scheme; `gate`, when
  // set, holds the answer until the test opens it.
  runtime::Task<quarl::Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>
  inboundConfigToOutboundConfig(std::string server_name,
                                kivo::inbound::ProxyInboundConfig inbound) override {
    // Recorded before the gate, so a test can see that a conversion has begun while its answer is
    // still held back.
    ++conversions;
    names.push_back(server_name);
    inbounds.push_back(inbound);
    if (gate) {
      // Waits on a copy kept in the coroutine's own frame, so the test may reset or replace `gate`
      // while this call is held.
      runtime::Completion<bool> held = *gate;
      co_await held.Wait();
    }
    // A success with no handlers in it, which is a different case for the caller than an error.
    if (conversion_empty) co_return std::vector<kivo::outbound::OutboundHandlerConfig>();
    hy::Hysteria2ClientConfig client;
    *client.mutable_realm() = ServerConfigOf(inbound).realm();
    kivo::outbound::OutboundHandlerConfig out;
    out.mutable_protocol()->PackFrom(client);
    std::vector<kivo::outbound::OutboundHandlerConfig> list;
    list.push_back(std::move(out));
    co_return list;
  }
  runtime::Task<quarl::Result<kivo::api::ToUrlResponse>> toUrl(
      std::vector<kivo::outbound::OutboundHandlerConfig> configs) override {
    kivo::api::ToUrlResponse r;
    for (const auto& c : configs) {
      hy::Hysteria2ClientConfig client;
      c.protocol().UnpackTo(&client);
      std::string addr = client.realm().realm_addr();
      const std::string scheme = "realm://";
      if (addr.rfind(scheme, 0) == 0) addr = "hysteria2+realm://" + addr.substr(scheme.size());
      r.add_urls(addr);
    }
    co_return r;
  }

  runtime::Task<quarl::Result<FileTransferReader>> startFileReceiveStream(
      kivo::api::StartFileReceiveRequest request) override {
    // The request is kept even when receive_error refuses it, but a call is added just on success.
    // After a refusal, receives and receive_calls no longer line up by index.
    receives.push_back(request);
    if (receive_error) co_return quarl::Err(receive_error);
    auto call = std::make_shared<ScriptedCall>(loop_);
    receive_calls.push_back(call);
    co_return FileTransferReader(std::make_unique<ScriptedReader>(call));
  }
  runtime::Task<quarl::Result<FileTransferReader>> startFileSendStream(
      kivo::api::StartFileSendRequest request) override {
    // Same order as for receiving: sends counts the refused requests, send_calls does not.
    sends.push_back(request);
    if (send_error) co_return quarl::Err(send_error);
    auto call = std::make_shared<ScriptedCall>(loop_);
    send_calls.push_back(call);
    co_return FileTransferReader(std::make_unique<ScriptedReader>(call));
  }

  int certs = 0, conversions = 0;
  quarl::Error cert_error, receive_error, send_error;
  bool conversion_empty = false;
  std::optional<runtime::Completion<bool>> gate;
  std::vector<std::string> names;
  std::vector<kivo::inbound::ProxyInboundConfig> inbounds;
  std::vector<kivo::api::StartFileReceiveRequest> receives;
  std::vector<kivo::api::StartFileSendRequest> sends;
  std::vector<std::shared_ptr<ScriptedCall>> receive_calls, send_calls;

 private:
  runtime::Loop& loop_;
};

class TestRealm final : public RealmServices {
 public:
  std::string deviceId() override { return kDeviceId; }
  utils::RealmRendezvous servers() override {
    utils::RealmRendezvous s;
    s.publicRealmHost = "public.test";
    s.publicRealmToken = "pubtoken";
    s.makerRealmHost = "maker.test";
    return s;
  }
  runtime::Task<quarl::Result<std::string>> fetchRealmSecret() override {
    // Counts the failed fetches as well, so a test can check for retries.
    ++secret_fetches;
    if (secret_error) co_return quarl::Err(secret_error);
    co_return std::string("accountsecret");
  }
  int secret_fetches = 0;
  quarl::Error secret_error;
};

class TestSecrets final : public ssh_server::SecureStorage {
 public:
  runtime::Task<quarl::Result<std::optional<std::string>>> read(std::string key) override {
    if (read_error) co_return quarl::Err(read_error);
    auto it = values.find(key);
    // A missing key is a successful read without a value; read_error is the separate case of a
    // storage that cannot be read.
    if (it == values.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(it->second);
  }
  runtime::Task<quarl::Error> write(std::string key, std::string value) override {
    // Counts attempts. With write_error set the attempt is counted, but `values` keeps what it
    // had.
    ++writes;
    if (write_error) co_return write_error;
    values[key] = std::move(value);
    co_return quarl::Error();
  }
  runtime::Task<quarl::Error> remove(std::string key) override {
    // Removing an absent key succeeds too, and write_error has no effect here.
    values.erase(key);
    co_return quarl::Error();
  }
  std::map<std::string, std::string> values;
  quarl::Error read_error, write_error;
  int writes = 0;
};

// The pieces a test builds a controller from.
struct Rig {
  // The loop comes first because api is built on it, and so it is also destroyed last. In the same
  // way store comes before prefs.
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  FileApi api{loop};
  TestRealm realm;
  TestSecrets secrets;

  Rig() { store->setString("unique_device_id", kDeviceId); }

  // The result refers to the Rig's own members, so the Rig must outlive a controller built from
  // it. Two controllers from one Rig share the same prefs and secrets.
  FileTransferDeps Deps() {
    return FileTransferDeps{api, prefs, secrets, realm, [] { return std::string("/home/u/Downloads"); }};
  }

  // Runs `task` until the loop is idle; its value when it has ended by then.
  template <class T>
  std::optional<T> Run(runtime::Task<T> task) {
    // On the heap because the task may still be waiting when Run returns, for instance on
    // FileApi::gate. It can then finish in a later run without writing to a dead local; this call
    // returns nullopt.
    auto out = std::make_shared<std::optional<T>>();
    // The lambda captures nothing and takes parameters on purpose: parameters live in the
    // coroutine's frame, while captures would die with the lambda object when Run returns.
    auto wrap = [](runtime::Task<T> t, std::shared_ptr<std::optional<T>> o) -> runtime::Task<void> {
      T v = co_await std::move(t);
      *o = std::move(v);
    };
    runtime::Spawn(loop, wrap(std::move(task), out));
    loop.RunUntilIdle();
    return *out;
  }
  // For tasks without a value: whether it has ended.
  bool Run(runtime::Task<void> task) {
    // Shared for the same reason as above. As a plain function this overload is preferred to the
    // template for Task<void>, for which there is no std::optional<void> to return.
    auto done = std::make_shared<bool>(false);
    auto wrap = [](runtime::Task<void> t, std::shared_ptr<bool> d) -> runtime::Task<void> {
      co_await std::move(t);
      *d = true;
    };
    runtime::Spawn(loop, wrap(std::move(task), done));
    loop.RunUntilIdle();
    return *done;
  }
};

}  // namespace corvane::file_transfer::testing
