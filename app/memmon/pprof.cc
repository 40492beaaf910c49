#include "app/memmon/pprof.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "app/memmon/memmon.h"
#include "common/log/log.h"

namespace quarl::memmon {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr uint64_t kMiB = 1048576;

}  // namespace

struct PprofServer::Impl {
  explicit Impl(task::Executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

PprofServer::PprofServer(task::Executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}

PprofServer::~PprofServer() = default;

PprofServer::Page PprofServer::Render(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  if (path == "/debug/pprof") path += '/';
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) {
    return {404, "text/plain", "404 page not found\n"};
  }
  const std::string name = path.substr(kPrefix.size());
  if (name.empty()) {
    Figures f = Read();
    std::string body = fmt::format(
        "<html><head><title>/debug/pprof/</title></head><body>\n"
        "<p>HeapAlloc {} MiB<br>HeapIdle {} MiB<br>Sys {} MiB<br>NumGoroutine {}</p>\n"
        "<p><a href=\"heap\">heap</a> (malloc_info)<br>"
        "<a href=\"goroutine\">goroutine</a> (live tasks by name)</p>\n"
        "</body></html>\n",
        f.heap_alloc / kMiB, f.heap_idle / kMiB, f.resident / kMiB, f.tasks);
    return {200, "text/html; charset=utf-8", std::move(body)};
  }
  if (name == "heap") return {200, "application/xml", HeapReport()};
  if (name == "goroutine") return {200, "text/plain; charset=utf-8", TaskReport()};
  return {404, "text/plain", "Unknown profile\n"};
}

namespace {

asio::awaitable<void> Answer(tcp::socket s) {
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  PprofServer::Page page;
  if (req.method() == http::verb::get) {
    page = PprofServer::Render(std::string(req.target()));
  } else {
    page = {405, "text/plain", "method not allowed\n"};
  }
  http::response<http::string_body> res(static_cast<http::status>(page.status), req.version());
  res.set(http::field::content_type, page.content_type);
  res.keep_alive(false);
  res.body() = std::move(page.body);
  res.prepare_payload();
  // A client that went away is nothing to report.
  co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<PprofServer::Impl> impl, tcp::endpoint at) {
  boost::system::error_code ec;
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return;
  for (;;) {
    auto [aec, s] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
    if (aec) continue;
    co_await Answer(std::move(s));
  }
}

}  // namespace

void PprofServer::Start(const std::string& listen_address) {
  log::Debug("starting pprof server", log::F("listen_address", listen_address));
  const auto colon = listen_address.rfind(':');
  if (colon == std::string::npos) return;
  std::string host = listen_address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return;
  unsigned long port = 0;
  try {
    port = std::stoul(listen_address.substr(colon + 1));
  } catch (...) {
    return;
  }
  if (port > 65535) return;
  task::Spawn(impl_->acceptor.get_executor(), AcceptLoop(impl_, tcp::endpoint(ip, uint16_t(port))),
              "pprof server");
}

void PprofServer::Stop() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace quarl::memmon
