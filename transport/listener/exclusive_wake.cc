#include "transport/listener/exclusive_wake.h"

#include <sys/epoll.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <cerrno>
#include <cstring>

#include "common/buf/asio_private.h"

namespace quarl::transport {

namespace asio = boost::asio;

namespace {

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

}  // namespace
}  // namespace quarl::transport

// The epoll entry is replaced, and Asio's own state (the pointer the entry carries) stays as it
// was: its epoll descriptor and an acceptor's reactor state are read as asio_private.h says.
namespace quarl::buf::asio_private {
namespace asio = boost::asio;

struct EpollFd {
  using type = int asio::detail::epoll_reactor::*;
  friend type Get(EpollFd);
};
template struct Expose<EpollFd, &asio::detail::epoll_reactor::epoll_fd_>;

struct TcpAcceptorImpl {
  using type = SocketImplOf<asio::ip::tcp> asio::ip::tcp::acceptor::*;
  friend type Get(TcpAcceptorImpl);
};
template struct Expose<TcpAcceptorImpl, &asio::ip::tcp::acceptor::impl_>;

struct UnixAcceptorImpl {
  using type = SocketImplOf<asio::local::stream_protocol> asio::local::stream_protocol::acceptor::*;
  friend type Get(UnixAcceptorImpl);
};
template struct Expose<UnixAcceptorImpl, &asio::local::stream_protocol::acceptor::impl_>;
}  // namespace quarl::buf::asio_private

namespace quarl::transport {
namespace {
using buf::asio_private::EpollFd;
using buf::asio_private::TcpAcceptorImpl;
using buf::asio_private::UnixAcceptorImpl;

// The flags Asio registers a socket with, for going back to them.
constexpr uint32_t kAsioEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
// Edge-triggered as Asio expects; hang-ups and errors are reported without asking.
constexpr uint32_t kExclusiveEvents = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;

Error SysErr(const char* what, int err) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(err)));
}

template <class Tag, class Acceptor>
Result<EpollEntry> Find(Acceptor& acceptor) {
  if (!acceptor.is_open()) return Err(errors::New("exclusive wake-up: the acceptor is closed"));
  auto* state = (acceptor.*Get(Tag{})).get_implementation().reactor_data_;
  if (state == nullptr) {
    return Err(errors::New("exclusive wake-up: the acceptor has no reactor entry"));
  }
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(
      asio::query(acceptor.get_executor(), asio::execution::context));
  return EpollEntry{reactor.*Get(EpollFd{}), state};
}

template <class Acceptor>
Result<bool> Reregister(Acceptor& acceptor, const EpollEntry& entry) {
  if (!acceptor.is_open()) return Err(errors::New("exclusive wake-up: the acceptor is closed"));
  const int fd = acceptor.native_handle();
  epoll_event ev{};
  ev.data.ptr = entry.data;
  // An exclusive entry cannot be modified, only removed and added again, which also moves it to
  // the end of the socket's queue. Adding checks readiness at once, so a connection that arrives
  // in between is not missed.
  if (::epoll_ctl(entry.epoll_fd, EPOLL_CTL_DEL, fd, &ev) != 0 && errno != ENOENT) {
    // Still registered as it was.
    return false;
  }
  ev.events = kExclusiveEvents;
  if (::epoll_ctl(entry.epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  ev.events = kAsioEvents;
  if (::epoll_ctl(entry.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Err(SysErr("exclusive wake-up: epoll_ctl(ADD)", errno));
  }
  return false;
}

template <class Tag, class Acceptor>
Result<bool> Reregister(Acceptor& acceptor) {
  auto entry = Find<Tag>(acceptor);
  if (!entry) return Err(entry.error());
  return Reregister(acceptor, *entry);
}

#endif

}  // namespace

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

Result<bool> WaitExclusively(asio::ip::tcp::acceptor& acceptor) {
  return Reregister<TcpAcceptorImpl>(acceptor);
}

Result<bool> WaitExclusively(asio::local::stream_protocol::acceptor& acceptor) {
  return Reregister<UnixAcceptorImpl>(acceptor);
}

Result<EpollEntry> EntryOf(asio::ip::tcp::acceptor& acceptor) {
  return Find<TcpAcceptorImpl>(acceptor);
}

Result<EpollEntry> EntryOf(asio::local::stream_protocol::acceptor& acceptor) {
  return Find<UnixAcceptorImpl>(acceptor);
}

Result<bool> WaitExclusively(asio::ip::tcp::acceptor& acceptor, const EpollEntry& entry) {
  return Reregister(acceptor, entry);
}

Result<bool> WaitExclusively(asio::local::stream_protocol::acceptor& acceptor,
                             const EpollEntry& entry) {
  return Reregister(acceptor, entry);
}

#else

// Another reactor: the acceptors keep the registration they have.
Result<bool> WaitExclusively(asio::ip::tcp::acceptor&) { return false; }

Result<bool> WaitExclusively(asio::local::stream_protocol::acceptor&) { return false; }

Result<EpollEntry> EntryOf(asio::ip::tcp::acceptor&) { return EpollEntry{}; }

Result<EpollEntry> EntryOf(asio::local::stream_protocol::acceptor&) { return EpollEntry{}; }

Result<bool> WaitExclusively(asio::ip::tcp::acceptor&, const EpollEntry&) { return false; }

Result<bool> WaitExclusively(asio::local::stream_protocol::acceptor&, const EpollEntry&) {
  return false;
}

#endif

}  // namespace quarl::transport
