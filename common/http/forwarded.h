#pragma once

// The forwarded-for header that the HTTP proxy server and the listening side of the HTTP-family
// transports both read.

#include <boost/beast/http/fields.hpp>

#include <vector>

#include "common/net/address.h"

namespace quarl::http {

// The addresses of the first "X-Forwarded-For" value, in order: IPs where a part parses as one
// (spaces around it ignored), domains holding the part as written otherwise. Empty without the
// header.
std::vector<net::Address> ParseXForwardedFor(const boost::beast::http::fields& header);

}  // namespace quarl::http
