#pragma once

// Asio keeps some state private that the core must read or set (the reactor's epoll descriptor, a
// socket's state flags) and offers no call for it. An explicit instantiation may name a private
// member, so `template struct Expose<Tag, &Class::member>;` defines `Get(Tag)`, which returns the
// member pointer; each tag declares `friend type Get(Tag);` and lives in this namespace, so that
// the call finds the definition.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/io_object_impl.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>

namespace quarl::buf::asio_private {

template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type Get(Tag) { return Member; }
};

// What a socket or an acceptor of `Protocol` holds its state in.
template <class Protocol>
using SocketImplOf =
    boost::asio::detail::io_object_impl<boost::asio::detail::reactive_socket_service<Protocol>,
                                        boost::asio::any_io_executor>;

}  // namespace quarl::buf::asio_private
