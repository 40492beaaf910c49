#pragma once

// Wake-one accepting for a listening socket watched by several loops.
//
// Every loop whose epoll holds a listening socket wakes for each connection, and all but the one
// that accepts it find nothing: with one duplicate descriptor per worker loop, a short connection
// woke every idle loop and their accepts fought over the socket's lock. Registered with
// EPOLLEXCLUSIVE instead, a connection wakes only the first loop in the socket's queue that is
// asleep in epoll (loops that are running are passed over, and see the connection when they next
// poll), while shutting the socket down still wakes them all. Putting a loop back at the end of the
// queue when it accepts while still busy spreads the connections over the idle loops; without it
// the first loop would take every connection that finds it idle, and parallel downloads that
// connect one after another would share one thread.
//
// Asio registers every socket with flags EPOLLEXCLUSIVE refuses (EPOLLPRI) and offers no way to
// choose them; an epoll of one's own, nested in the loop's, does not help, because the kernel
// stops an exclusive wake-up only at an epoll with a thread waiting in it directly. So this takes
// the acceptor's own registration in its loop's epoll and adds it again, exclusive.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/errors/errors.h"

namespace quarl::transport {

// Registers `acceptor`'s descriptor in its loop's epoll as an exclusive waiter at the end of the
// listening socket's queue, in place of its current registration. Call it on the acceptor's loop
// while no accept waits, or before its loop accepts at all. True when the registration is
// exclusive; false when the kernel refused that and the acceptor went back to an ordinary one
// (it wakes for every connection); an error when it has none left and would never wake.
Result<bool> WaitExclusively(boost::asio::ip::tcp::acceptor& acceptor);
Result<bool> WaitExclusively(boost::asio::local::stream_protocol::acceptor& acceptor);

// Where an acceptor's registration lies: its loop's epoll and the pointer the entry carries. Both
// stay as they are for as long as the acceptor is open; finding them asks the loop for its reactor,
// which takes a lock and a search of the loop's services.
struct EpollEntry {
  int epoll_fd = -1;
  void* data = nullptr;
};

// The entry of an open acceptor registered in its loop; an error when it has none.
Result<EpollEntry> EntryOf(boost::asio::ip::tcp::acceptor& acceptor);
Result<EpollEntry> EntryOf(boost::asio::local::stream_protocol::acceptor& acceptor);

// WaitExclusively with the acceptor's entry found before, for a loop that goes back to the end of
// the queue after every accept: each time then costs the two epoll_ctl calls only.
Result<bool> WaitExclusively(boost::asio::ip::tcp::acceptor& acceptor, const EpollEntry& entry);
Result<bool> WaitExclusively(boost::asio::local::stream_protocol::acceptor& acceptor,
                             const EpollEntry& entry);

}  // namespace quarl::transport
