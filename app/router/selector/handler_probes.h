#pragma once

// One test of one candidate through the tester, with the outcome written into the candidate's
// results. A candidate's `Ok` carries the sign of its latest outcome: a measured ping or speed
// leaves the number, a passed usable or IPv6 test leaves 1, a failed ping, usable or speed test
// leaves -1 (a failed IPv6 test says nothing about whether the handler works).

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "app/router/selector/candidate.h"
#include "common/context/context.h"

namespace quarl::selector {

boost::asio::awaitable<void> TestHandlerPing(Context ctx, TesterPtr tester, OutHandlerPtr item);
boost::asio::awaitable<void> TestHandler6(Context ctx, TesterPtr tester, OutHandlerPtr item);
boost::asio::awaitable<void> TestHandlerUsable(Context ctx, TesterPtr tester, OutHandlerPtr item);
boost::asio::awaitable<void> TestHandlerSpeed(Context ctx, TesterPtr tester, OutHandlerPtr item,
                                              uint32_t size);

}  // namespace quarl::selector
