#include "ui/app/server/server_api/country_lookup.h"

#include "ui/http/http_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace corvane::server_api {

namespace {

// A country answer is a few hundred bytes; nothing larger is read.
constexpr size_t kMaxAnswer = size_t{64} << 10;
constexpr auto kTimeout = std::chrono::seconds(15);

CountryAnswer Failed(std::string detail) {
  return CountryAnswer{std::nullopt, "getCountryCode error", std::move(detail)};
}

boost::asio::awaitable<CountryAnswer> Ask(std::string service, std::string address) {
  boost::system::error_code ec;
  boost::asio::ip::address ip = boost::asio::ip::make_address(address, ec);
  if (ec) {
    boost::asio::ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
    auto found = co_await resolver.async_resolve(
        address, "", boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return Failed("resolve " + address + ": " + ec.message());
    if (found.empty()) co_return Failed("resolve " + address + ": no address");
    ip = found.begin()->endpoint().address();
  }
  http::RequestOptions options;
  options.max_body = kMaxAnswer;
  options.timeout = kTimeout;
  quarl::Result<http::Response> r = co_await http::Fetch(service + ip.to_string(), options);
  if (!r) co_return Failed(r.error().Message());
  if (!r->Ok()) {
    co_return CountryAnswer{std::nullopt, "getCountryCode: HTTP " + std::to_string(r->status), {}};
  }
  nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) co_return Failed("the answer is not a JSON object");
  auto code = j.find("countryCode");
  if (code == j.end() || !code->is_string()) co_return CountryAnswer{};
  co_return CountryAnswer{code->get<std::string>(), {}, {}};
}

}  // namespace

std::string CountryServiceFromSettings() {
  const char* v = std::getenv(kCountryServiceSetting);
  return v != nullptr && *v != '\0' ? v : kCountryService;
}

runtime::Task<CountryAnswer> LookUpCountryCode(runtime::IoThread& io, std::string service,
                                               std::string address) {
  co_return co_await io.Run(Ask(std::move(service), std::move(address)));
}

}  // namespace corvane::server_api
