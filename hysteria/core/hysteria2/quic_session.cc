#include "hysteria/core/hysteria2/quic_session.h"

#include "transport/quic/streams/errors.h"

namespace quarl::hysteria2 {

namespace asio = boost::asio;

asio::awaitable<Result<size_t>> SessionStream::Read(std::span<uint8_t> out) {
  co_return co_await s_->Read(out);
}

asio::awaitable<Error> SessionStream::Write(std::span<const uint8_t> data) {
  co_return co_await s_->Write(data);
}

asio::awaitable<Result<std::shared_ptr<QuicStream>>> OpenSessionStream(
    std::shared_ptr<quic::endpoint::Session> s) {
  auto st = co_await s->OpenStream(quic::endpoint::Dir::kBidi, false);
  if (!st) co_return Err(st.error());
  co_return std::shared_ptr<QuicStream>(std::make_shared<SessionStream>(std::move(*st)));
}

bool IsSessionStreamLimit(const Error& err) {
  return errors::Is(err, quic::streams::ErrTooManyOpenStreams());
}

}  // namespace quarl::hysteria2
