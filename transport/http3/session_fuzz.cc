// A server session fed what a hostile client may send: bytes on any of its streams (control,
// QPACK, request and unknown streams), in pieces, with FINs and resets, the session answering in
// between and requests answered with bodies. Properties: no crash, no leak; a failed session
// stays failed and refuses further work.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/http3/session.h"

namespace {

using quarl::Error;
using quarl::Result;

class SinkTransport final : public quarl::http3::StreamTransport {
 public:
  Result<int64_t> OpenUniStream() override { return int64_t(next_uni_++ * 4 + 3); }
  Result<int64_t> OpenBidiStream() override { return int64_t(next_bidi_++ * 4 + 1); }
  Error Write(int64_t, std::span<const uint8_t>, bool) override { return {}; }
  void ResetStream(int64_t, uint64_t) override {}
  void StopSending(int64_t, uint64_t) override {}

 private:
  int next_uni_ = 0;
  int next_bidi_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::http3;
  SinkTransport transport;
  Session* server = nullptr;
  Session::Handlers h;
  h.on_headers = [&server](int64_t id, const Headers&, bool) {
    if (server->SubmitResponse(id, {{":status", "200"}}, false)) return;
    static const uint8_t kBody[64] = {};
    (void)server->WriteBody(id, kBody);
    (void)server->EndBody(id);
  };
  h.stream_hook = [](int64_t, uint64_t v) -> Result<HookAnswer> {
    if (v == 0x401) return HookAnswer::kTaken;
    if (v == 0x402) return quarl::Err(quarl::errors::New("refused"));
    return HookAnswer::kNotTaken;
  };
  auto made = Session::Server(transport, h);
  if (!made) return 0;
  server = made->get();
  size_t at = 0;
  bool failed = false;
  while (at + 2 <= size) {
    const uint8_t op = data[at++];
    // Client streams 0..15 of each kind: bidirectional 0, 4, ...; unidirectional 2, 6, ...
    const int64_t id = int64_t(data[at++] & 0x0f) * 4 + ((op & 1) ? 2 : 0);
    size_t len = std::min<size_t>((op >> 2) & 0x3f, size - at);
    if ((op & 2) && (op & 0x80)) {
      server->OnStreamReset(id, 0x10c);
      continue;
    }
    Error e = server->Feed(id, std::span<const uint8_t>(data + at, len), (op & 2) != 0);
    at += len;
    if (e) failed = true;
    Error f = server->Flush();
    if (failed && !f) std::abort();
    if (f) failed = true;
  }
  (void)server->Shutdown();
  (void)server->Flush();
  return 0;
}
