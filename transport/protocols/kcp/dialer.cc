#include "transport/protocols/kcp/dialer.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <deque>

#include "common/pipe/wait.h"
#include "common/rand/rand.h"
#include "common/task/task.h"
#include "transport/protocols/kcp/connection.h"

namespace quarl::kcp {

namespace asio = boost::asio;

namespace {

// Datagrams that may wait for the socket; beyond them a segment write fails and is retried.
constexpr size_t kSendQueue = 1024;
// Read errors in a row after which the socket counts as gone (a refused datagram is reported
// once per ICMP error and is not the end of the socket).
constexpr int kMaxReadErrors = 16;

std::atomic<uint32_t>& Counter() {
  static std::atomic<uint32_t> c{uint32_t(rand::Intn(65536))};
  return c;
}

// The dialled socket as the connection's byte sink and closer: datagrams wait in a bounded queue
// that one task writes to the socket, so a segment write never waits under a worker's lock.
class SocketSink final : public ByteSink,
                         public buf::Closer,
                         public std::enable_shared_from_this<SocketSink> {
 public:
  explicit SocketSink(std::shared_ptr<buf::Conn> conn) : conn_(std::move(conn)) {}

  void Start(const asio::any_io_executor& ex) {
    task::Spawn(ex, Run(shared_from_this()), "mkcp socket writer");
  }

  Error WriteDatagram(buf::Buffer datagram) override {
    std::lock_guard lock(queue_.Mutex());
    if (closed_) return errors::New("mkcp socket closed");
    if (pending_.size() >= kSendQueue) return errors::New("mkcp send queue full");
    pending_.push_back(std::move(datagram));
    queue_.WakeOne();
    return {};
  }

  Error Close() override {
    std::deque<buf::Buffer> dropped;
    {
      std::lock_guard lock(queue_.Mutex());
      if (closed_) return {};
      closed_ = true;
      dropped.swap(pending_);
      queue_.WakeAll();
    }
    return conn_->Close();
  }

  bool Closed() const {
    std::lock_guard lock(queue_.Mutex());
    return closed_;
  }
  buf::Conn& Socket() { return *conn_; }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<SocketSink> self) {
    auto ready = [s = self.get()] { return s->closed_ || !s->pending_.empty(); };
    const clock::TimePoint no_deadline{};
    std::deque<buf::Buffer> batch;
    for (;;) {
      {
        std::lock_guard lock(self->queue_.Mutex());
        if (self->closed_) co_return;
        batch.swap(self->pending_);
      }
      if (batch.empty()) {
        if (!co_await pipe::WaitUntil(self->queue_, ready, no_deadline)) co_return;
        continue;
      }
      for (buf::Buffer& d : batch) {
        // A datagram the socket refuses is lost like any other; its data goes out again.
        (void)co_await self->conn_->Write(d.Bytes());
      }
      batch.clear();
    }
  }

  const std::shared_ptr<buf::Conn> conn_;
  mutable sync::WaitQueue queue_;  // its lock guards the two below
  std::deque<buf::Buffer> pending_;
  bool closed_ = false;
};

// Reads the socket's datagrams and hands their segments to the connection, until the socket is
// closed. The connection is held weakly: it ends by closing the socket.
asio::awaitable<void> FetchInput(std::shared_ptr<SocketSink> sink,
                                 std::shared_ptr<KCPPacketReader> reader,
                                 std::weak_ptr<Connection> weak) {
  int errors_in_a_row = 0;
  for (;;) {
    buf::Buffer b = buf::Buffer::New();
    auto n = co_await sink->Socket().Read(b.Writable());
    if (!n) {
      if (sink->Closed() || ++errors_in_a_row >= kMaxReadErrors) co_return;
      continue;
    }
    errors_in_a_row = 0;
    b.Extend(int32_t(*n));
    std::vector<Segment> segments = reader->Read(b.Bytes());
    b.Release();
    if (segments.empty()) continue;
    auto conn = weak.lock();
    if (!conn) co_return;
    conn->Input(std::move(segments));
  }
}

}  // namespace

uint16_t NextConversation() { return uint16_t(Counter().fetch_add(1) + 1); }

void SetConversationCounter(uint32_t value) { Counter().store(value); }

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx, net::Destination dst,
                                                         const KcpConfig& config,
                                                         std::shared_ptr<security::Engine> engine,
                                                         std::shared_ptr<i::Dialer> dialer) {
  const net::Destination udp = net::UDPDestination(dst.address, dst.port);
  auto raw = co_await dialer->Dial(ctx, udp);
  if (!raw) co_return Err(errors::Wrap("failed to dial system connection: {}", raw.error()));
  auto header = GetPackerHeader(&config);
  if (!header) {
    (*raw)->Close();
    co_return Err(errors::Wrap("failed to create packet header: {}", header.error()));
  }
  auto security = GetSecurity(&config);
  auto ex = co_await asio::this_coro::executor;
  auto sink = std::make_shared<SocketSink>(*raw);
  sink->Start(ex);
  auto reader = std::make_shared<KCPPacketReader>(*header, security);
  auto writer = std::make_shared<KCPPacketWriter>(*header, security, sink);
  ConnMetadata meta{(*raw)->LocalAddr(), (*raw)->RemoteAddr(), NextConversation()};
  auto conn = Connection::NewConnection(ex, std::move(meta), writer, sink, config);
  task::Spawn(ex, FetchInput(sink, reader, conn), "mkcp input");
  if (!engine) co_return std::shared_ptr<buf::Conn>(conn);
  std::vector<security::Option> opts;
  opts.emplace_back(security::OptionWithDestination{udp});
  auto secured = co_await security::Secure(ctx, *engine, conn, std::move(opts));
  if (!secured) {
    // Closed already unless the engine kept it; a dial that failed leaves no timer or socket
    // behind, so the close is made immediate.
    if (!errors::Is(secured.error(), security::ErrConnHandedOver())) conn->Abort();
    co_return Err(secured.error());
  }
  co_return std::move(*secured);
}

}  // namespace quarl::kcp
