#include "common/cnc/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/pipe/link.h"
#include "common/pipe/pipe.h"
#include "common/testutil/testutil.h"

namespace quarl::cnc {
namespace {

namespace asio = boost::asio;

using Log = std::shared_ptr<std::vector<std::string>>;

// A reader and writer that note what happens to them.
class Recorder final : public buf::Reader, public buf::Writer, public buf::Closer {
 public:
  Recorder(std::string name, Log log, std::string data = "")
      : name_(std::move(name)), log_(std::move(log)), data_(std::move(data)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (data_.empty()) co_return Err(errors::Eof());
    auto mb = buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(data_)));
    data_.clear();
    co_return mb;
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    log_->push_back(name_ + " write " + std::to_string(mb.Len()));
    mb.Release();
    co_return Error();
  }
  Error Close() override {
    log_->push_back(name_ + " close");
    return name_ == "closer" ? errors::New("closer failed") : Error();
  }

 private:
  std::string name_;
  Log log_;
  std::string data_;
};

TEST(ConnectionTest, ReadsWritesAndClosesInOrder) {
  testutil::IoThread io(1);
  auto log = std::make_shared<std::vector<std::string>>();
  auto in = std::make_shared<Recorder>("reader", log, "hello");
  auto out = std::make_shared<Recorder>("writer", log);
  auto closer = std::make_shared<Recorder>("closer", log);
  auto c = NewConnection(
      {ConnectionOutputMulti(in), ConnectionInputMulti(out), ConnectionOnClose(closer)});
  EXPECT_EQ(c->LocalAddr().network, net::Network::TCP);
  EXPECT_EQ(c->RemoteAddr().network, net::Network::TCP);
  EXPECT_FALSE(c->LocalAddr().address);
  auto run = [c]() -> asio::awaitable<void> {
    std::array<std::byte, 3> b;
    auto n = co_await c->Read(b);
    EXPECT_EQ(n.value_or(0), 3u);
    auto rest = co_await c->ReadMultiBuffer();  // the BufferedReader's held bytes first
    EXPECT_TRUE(rest);
    if (rest) {
      EXPECT_EQ(rest->Len(), 2);
      rest->Release();
    }
    std::string text = "abcdef";
    auto w = co_await c->Write(std::as_bytes(std::span(text)));
    EXPECT_EQ(w.value_or(0), 6u);
  };
  io.Run(run);
  EXPECT_FALSE(c->Done().Done());
  Error e = c->Close();
  EXPECT_EQ(e.Message(), "closer failed");  // the on-close closer's result
  EXPECT_TRUE(c->Done().Done());
  EXPECT_EQ(*log, (std::vector<std::string>{"writer write 6", "reader close", "writer close",
                                            "closer close"}));
  EXPECT_FALSE(c->Close());  // once
  EXPECT_EQ(log->size(), 4u);
  auto late = [c]() -> asio::awaitable<void> {
    std::string text = "x";
    auto w = co_await c->Write(std::as_bytes(std::span(text)));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_TRUE(errors::Is(w.error(), pipe::ErrClosedPipe()));
    }
    buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(text)));
    Error e = co_await c->WriteMultiBuffer(std::move(mb));
    EXPECT_TRUE(errors::Is(e, pipe::ErrClosedPipe()));
  };
  io.Run(late);
}

TEST(ConnectionTest, AddressOptionsAndMissingParts) {
  testutil::IoThread io(1);
  net::Destination local = net::TCPDestination(net::ParseAddress("127.0.0.1"), 80);
  auto c = NewConnection({ConnectionLocalAddr(local)});
  EXPECT_EQ(c->LocalAddr(), local);
  auto run = [c]() -> asio::awaitable<void> {
    std::array<std::byte, 3> b;
    auto n = co_await c->Read(b);
    EXPECT_FALSE(n);
    std::string text = "x";
    auto w = co_await c->Write(std::as_bytes(std::span(text)));
    EXPECT_FALSE(w);
  };
  io.Run(run);
}

TEST(ChainedClosableTest, ClosesEachInOrderAndJoinsErrors) {
  auto log = std::make_shared<std::vector<std::string>>();
  ChainedClosable chain({std::make_shared<Recorder>("a", log),
                         std::make_shared<Recorder>("closer", log),
                         std::make_shared<Recorder>("b", log)});
  Error e = chain.Close();
  EXPECT_EQ(*log, (std::vector<std::string>{"a close", "closer close", "b close"}));
  EXPECT_TRUE(e);
  EXPECT_NE(e.Message().find("closer failed"), std::string::npos);
  EXPECT_FALSE(ChainedClosable({}).Close());
}

TEST(NetConnToPacketConnTest, OneDatagramPerPacket) {
  testutil::IoThread io(1);
  auto [a, b] = pipe::NewLinks(64 * 1024, false);
  net::Destination peer = net::UDPDestination(net::ParseAddress("10.0.0.1"), 53);
  auto conn = std::make_shared<pipe::LinkConn>(a, net::Destination{}, peer, true);
  auto pc = NetConnToPacketConn(conn);
  auto run = [&, b = b]() -> asio::awaitable<void> {
    udp::Packet p;
    p.payload = buf::Buffer::New();
    p.payload.Write(std::as_bytes(std::span(std::string_view("query"))));
    EXPECT_FALSE(co_await pc->WritePacket(std::move(p)));
    auto got = co_await b->ReadMultiBuffer();
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->Len(), 5);
      // Echo it back as one datagram.
      EXPECT_FALSE(co_await b->WriteMultiBuffer(std::move(*got)));
    }
    auto r = co_await pc->ReadPacket();
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->payload.Len(), 5);
      EXPECT_EQ(r->source, peer);
      r->payload.Release();
    }
  };
  io.Run(run);
  pc->Close();
}

}  // namespace
}  // namespace quarl::cnc
