#include "common/http/h2_session.h"

#include <boost/beast/http/status.hpp>

#include "common/buf/buffer.h"
#include "common/http2/http2.h"

namespace quarl::http {

namespace asio = boost::asio;

namespace {

// The tunnel of one stream as a connection. Closing it ends the stream, not the session.
class Http2Conn final : public buf::Conn {
 public:
  explicit Http2Conn(std::shared_ptr<http2::Stream> stream) : stream_(std::move(stream)) {}
  ~Http2Conn() override { Close(); }
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    while (pending_.IsEmpty()) {
      auto r = co_await stream_->ReadMultiBuffer();
      if (!r) co_return Err(r.error());
      pending_ = std::move(*r);
    }
    auto [rest, n] = buf::SplitBytes(std::move(pending_), dst);
    pending_ = std::move(rest);
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), src);
    if (Error e = co_await stream_->WriteMultiBuffer(std::move(mb))) co_return Err(e);
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return co_await stream_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override {
    stream_->SetReadDeadline(t);
    return Error();
  }
  Error SetWriteDeadline(clock::TimePoint t) override {
    stream_->SetWriteDeadline(t);
    return Error();
  }
  Error Close() override {
    pending_.Release();
    return stream_->Close();
  }

 private:
  std::shared_ptr<http2::Stream> stream_;
  buf::MultiBuffer pending_;
};

}  // namespace

H2Session::H2Session(std::shared_ptr<http2::Session> session) : session_(std::move(session)) {}

H2Session::~H2Session() = default;

Result<std::shared_ptr<H2Session>> H2Session::New(std::shared_ptr<buf::Conn> conn,
                                                  asio::any_io_executor ex) {
  QUARL_ASSIGN_OR_RETURN(auto session, http2::Session::Client(std::move(conn), std::move(ex)));
  return std::shared_ptr<H2Session>(new H2Session(std::move(session)));
}

bool H2Session::CanTakeNewStream() { return session_->CanTakeNewStream(); }

bool H2Session::Closed() { return session_->Closed(); }

void H2Session::SetOnClose(std::function<void()> fn) { session_->SetOnClose(std::move(fn)); }

void H2Session::Close(Error err) { session_->Close(std::move(err)); }

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> H2Session::Connect(
    std::string target, std::string proxy_authorization, std::string first) {
  http2::Request req;
  req.method = "CONNECT";
  req.authority = std::move(target);
  if (!proxy_authorization.empty()) {
    req.headers.push_back(http2::Header{"proxy-authorization", std::move(proxy_authorization)});
  }
  auto opened = co_await session_->Open(std::move(req));
  if (!opened) co_return Err(opened.error());
  std::shared_ptr<http2::Stream> stream = std::move(*opened);
  // The first data goes out with the request rather than after the answer.
  if (!first.empty()) {
    buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(first)));
    if (Error e = co_await stream->WriteMultiBuffer(std::move(mb))) co_return Err(e);
  }
  auto head = co_await stream->ReadResponse();
  if (!head) {
    if (errors::Is(head.error(), errors::Eof())) {
      co_return Err(errors::New("http2: stream ended without a response"));
    }
    co_return Err(head.error());
  }
  if (head->status != 200) {
    co_return Err(
        errors::New(fmt::format("Proxy responded with non 200 code: {} {}", head->status,
                                std::string(boost::beast::http::obsolete_reason(
                                    static_cast<boost::beast::http::status>(head->status))))));
  }
  co_return std::shared_ptr<buf::Conn>(std::make_shared<Http2Conn>(std::move(stream)));
}

asio::awaitable<Result<H2Session::Response>> H2Session::Get(
    std::string authority, std::string path,
    std::vector<std::pair<std::string, std::string>> headers) {
  http2::Request req;
  req.method = "GET";
  req.scheme = "https";
  req.authority = std::move(authority);
  req.path = std::move(path);
  for (auto& [n, v] : headers) req.headers.push_back(http2::Header{std::move(n), std::move(v)});
  const bool no_body = true;
  auto opened = co_await session_->Open(std::move(req), no_body);
  if (!opened) co_return Err(opened.error());
  std::shared_ptr<http2::Stream> stream = std::move(*opened);
  auto head = co_await stream->ReadResponse();
  if (!head) {
    if (errors::Is(head.error(), errors::Eof())) {
      co_return Err(errors::New("http2: stream ended without a response"));
    }
    co_return Err(head.error());
  }
  Response resp;
  resp.status = head->status;
  resp.body = std::make_shared<Http2Conn>(std::move(stream));
  co_return resp;
}

}  // namespace quarl::http
