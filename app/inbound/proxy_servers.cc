#include "app/inbound/proxy_servers.h"

#include "common/buf/rw.h"
#include "common/log/log.h"

namespace quarl::inbound {

const Error& ErrNoProxyServer() {
  static const Error e = errors::New("no proxy server to handle the conn");
  return e;
}

boost::asio::awaitable<Error> ProxyServers::Process(Context ctx, std::shared_ptr<buf::Conn> conn) {
  auto wrapped = std::make_shared<buf::MbConn>(std::move(conn), buf::MultiBuffer());
  for (const auto& server : fallback_proxy_servers) {
    FallbackResult r = co_await server->FallbackProcess(ctx, wrapped);
    if (!r.fallback) {
      r.consumed.Release();
      wrapped->Mb().Release();
      co_return r.err;
    }
    log::Debug("fallback", log::Err(r.err));
    wrapped->Mb() = buf::MergeMulti(std::move(r.consumed), wrapped->TakeMb());
  }
  Error err = ErrNoProxyServer();
  if (proxy_server) err = co_await proxy_server->Process(ctx, wrapped);
  wrapped->Mb().Release();
  co_return err;
}

Error ProxyServers::Close() {
  std::vector<Error> errs;
  auto close = [&](ConnHandler* s) {
    if (Error e = s->Close()) errs.push_back(e);
  };
  for (const auto& s : fallback_proxy_servers) close(s.get());
  if (proxy_server) close(proxy_server.get());
  return errors::Join(std::move(errs));
}

std::shared_ptr<ConnHandler> MakeTcpHandler(
    const std::vector<std::shared_ptr<ProxyServer>>& servers) {
  if (servers.empty()) return nullptr;
  if (servers.size() == 1) return servers.front();
  auto h = std::make_shared<ProxyServers>();
  for (const auto& s : servers) {
    if (auto f = std::dynamic_pointer_cast<FallbackProxyServer>(s)) {
      h->fallback_proxy_servers.push_back(std::move(f));
      continue;
    }
    if (h->proxy_server) log::Warn("there are two non-fallback proxy servers for the same port");
    h->proxy_server = s;
  }
  if (!h->proxy_server) {
    h->proxy_server = h->fallback_proxy_servers.back();
    h->fallback_proxy_servers.pop_back();
  }
  return h;
}

}  // namespace quarl::inbound
