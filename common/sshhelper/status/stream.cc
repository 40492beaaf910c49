#include "common/clock/timer.h"
#include "common/log/log.h"
#include "common/sshhelper/sshhelper.h"
#include "common/sshhelper/status/status.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::sshhelper::status {

Stream::Stream(std::shared_ptr<Client> client, Kind kind, std::chrono::nanoseconds interval)
    : client_(std::move(client)),
      kind_(kind),
      interval_(interval),
      parser_(NewParser(kind, interval)),
      script_(Script(kind)) {}

boost::asio::awaitable<Result<std::unique_ptr<Stream>>> Stream::Start(
    std::shared_ptr<Client> client, std::chrono::nanoseconds interval) {
  if (interval < kMinInterval) co_return Err(errors::New("interval must be at least 1 second"));
  // Only what the probes print counts: grep's exit status says nothing more.
  auto probe = [](Client& c) {
    if (!c.Output(kDarwinProbe, false).output.empty()) return Kind::kBsd;
    if (!c.Output(kBsdProbe, false).output.empty()) return Kind::kBsd;
    return Kind::kLinux;
  };
  const Kind kind = co_await client->Do(probe);
  co_return std::unique_ptr<Stream>(new Stream(std::move(client), kind, interval));
}

boost::asio::awaitable<Result<Status>> Stream::Next() {
  if (ended_) co_return Err(ended_);
  if (started_) {
    clock::Timer timer(co_await boost::asio::this_coro::executor, interval_);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      ended_ = errors::New(ec.message());
      co_return Err(ended_);
    }
  }
  started_ = true;
  auto run = [script = script_](Client& c) { return c.CombinedOutput(script, false); };
  const CommandOutput out = co_await client_->Do(run);
  if (out.err) {
    log::Debug(fmt::format("failed to RunCommandCombined, result: {}, error: {}", out.output,
                           out.err.Message()));
    ended_ = out.err;
    co_return Err(ended_);
  }
  auto s = parser_->Parse(out.output);
  if (!s) {
    log::Debug(
        fmt::format("failed to parse status: {}. output: {}", s.error().Message(), out.output));
    ended_ = s.error();
    co_return Err(ended_);
  }
  co_return *s;
}

}  // namespace quarl::sshhelper::status
