// The HTTP/2 tunnel's upload against a proxy that does not open its flow-control window: the
// writer is held back instead of the data piling up in memory, and goes on once the window opens.

#include "common/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/pipe/link.h"
#include "common/testutil/testutil.h"
#include "proxy/http/client.h"

namespace quarl::http {
namespace {

namespace asio = boost::asio;

// An HTTP/2 proxy over one end of a link: answers CONNECT with 200 and counts the tunnel's bytes.
// The window stays as the client found it until Open; only its own strand touches the session.
class WindowProxy : public std::enable_shared_from_this<WindowProxy> {
 public:
  explicit WindowProxy(std::shared_ptr<pipe::Link> link) : link_(std::move(link)) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~WindowProxy() { nghttp2_session_del(session_); }

  static asio::awaitable<void> Serve(std::shared_ptr<WindowProxy> self) {
    for (;;) {
      if (Error e = co_await self->Flush()) co_return;
      auto mb = co_await self->link_->ReadMultiBuffer();
      if (!mb) co_return;
      for (const buf::Buffer& b : *mb) {
        auto bytes = b.Bytes();
        nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                 bytes.size());
      }
      mb->Release();
    }
  }
  // From now on every byte received is handed back to the client's window at once.
  static asio::awaitable<void> Open(std::shared_ptr<WindowProxy> self) {
    self->open_ = true;
    if (self->stream_ != 0) {
      nghttp2_session_consume(self->session_, self->stream_, self->unconsumed_);
      self->unconsumed_ = 0;
    }
    (void)co_await self->Flush();
  }

  std::atomic<size_t> received{0};

 private:
  asio::awaitable<Error> Flush() {
    for (;;) {
      const uint8_t* d = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &d);
      if (n <= 0) co_return Error();
      buf::MultiBuffer mb = buf::MergeBytes(
          buf::MultiBuffer(), std::span<const std::byte>(reinterpret_cast<const std::byte*>(d),
                                                         static_cast<size_t>(n)));
      if (Error e = co_await link_->WriteMultiBuffer(std::move(mb))) co_return e;
    }
  }
  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<WindowProxy*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self->stream_ = frame->hd.stream_id;
    nghttp2_nv status{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                      reinterpret_cast<uint8_t*>(const_cast<char*>("200")), 7, 3,
                      NGHTTP2_NV_FLAG_NONE};
    // The tunnel's way back stays open and silent.
    nghttp2_data_provider prd;
    prd.source.ptr = nullptr;
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                           nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    nghttp2_submit_response(s, frame->hd.stream_id, &status, 1, &prd);
    return 0;
  }
  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t*, size_t len,
                    void* user) {
    auto* self = static_cast<WindowProxy*>(user);
    self->received += len;
    if (self->open_) {
      nghttp2_session_consume(s, id, len);
    } else {
      self->unconsumed_ += len;
    }
    return 0;
  }

  std::shared_ptr<pipe::Link> link_;
  nghttp2_session* session_ = nullptr;
  int32_t stream_ = 0;
  size_t unconsumed_ = 0;
  bool open_ = false;
};

// Runs `io` until neither count moves any more: with one thread, nothing is then left to run.
template <class F>
void RunUntilStill(testutil::IoThread& io, F counts) {
  auto last = counts();
  for (int still = 0; still < 30;) {
    io.Drain();
    auto now = counts();
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

TEST(H2SessionTest, UploadWaitsForTheWindow) {
  testutil::IoThread io(1);
  auto [client_end, proxy_end] = pipe::NewLinks(64 * 1024, false);
  auto proxy = std::make_shared<WindowProxy>(proxy_end);
  auto proxy_strand = io.NewStrand();
  asio::co_spawn(proxy_strand, WindowProxy::Serve(proxy), asio::detached);
  auto conn =
      std::make_shared<pipe::LinkConn>(client_end, net::Destination{}, net::Destination{}, false);
  auto session = H2Session::New(conn, io.Executor());
  ASSERT_TRUE(session);
  auto tunnel = io.Run((*session)->Connect("example.com:443", "", ""));
  ASSERT_TRUE(tunnel) << tunnel.error().Message();

  constexpr size_t kTotal = 4 << 20;
  std::atomic<size_t> accepted{0};
  auto upload = [&accepted, conn = *tunnel]() -> asio::awaitable<Error> {
    std::vector<std::byte> chunk(16 * 1024, std::byte{'u'});
    while (accepted < kTotal) {
      auto n = co_await conn->Write(chunk);
      if (!n) co_return n.error();
      accepted += *n;
    }
    co_return Error();
  };
  auto done = asio::co_spawn(io.NewStrand(), upload, asio::use_future);

  auto counts = [&] { return std::make_pair(accepted.load(), proxy->received.load()); };
  RunUntilStill(io, counts);
  // The window (65535 bytes) went out; the rest waits in bounded room, with the writer held.
  EXPECT_EQ(proxy->received.load(), 65535u);
  EXPECT_FALSE(testutil::Ready(done));
  EXPECT_LT(accepted.load(), size_t(256 * 1024));

  // Once the proxy reads on, so does the upload, to its end.
  asio::co_spawn(proxy_strand, WindowProxy::Open(proxy), asio::detached);
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(done); },
                                   std::chrono::milliseconds(60000)));
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(testutil::Eventually([&] { return proxy->received.load() == kTotal; }));
  (*tunnel)->Close();
  (*session)->Close();
  proxy_end->Interrupt();
}

}  // namespace
}  // namespace quarl::http
