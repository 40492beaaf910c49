#pragma once

// Two servers that answer through other servers: the serial group asks its members one after
// another with a staggered start, the concurrent group asks them all at once. Both take the first
// usable reply (code 0 with answers); a reply of code 0 without answers or of code 3 is kept as
// the fallback (the first that came), other codes and failures are ignored.
//
// Ownership: the groups share their members with the server set, which starts and closes every
// member itself too (members tolerate a second start or close).

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "app/dns/server.h"
#include "common/clock/clock.h"

namespace quarl::dns {

enum class Verdict { kUsable, kFallback, kIgnored };
Verdict Judge(const dnsmsg::Message& reply);

class ConcurrentDnsServers final : public DnsServer {
 public:
  ConcurrentDnsServers(std::string name, std::vector<DnsServerPtr> servers)
      : name_(std::move(name)), servers_(std::move(servers)) {}

  std::string Name() const override { return name_; }
  Error Start() override;
  Error Close() override;
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message query,
                                                              bool tcp) override;

 private:
  std::string name_;
  std::vector<DnsServerPtr> servers_;
};

class SerialDnsServers final : public DnsServer {
 public:
  SerialDnsServers(std::string name, std::vector<DnsServerPtr> servers, clock::Duration interval)
      : name_(std::move(name)), servers_(std::move(servers)), interval_(interval) {}

  std::string Name() const override { return name_; }
  Error Start() override;
  Error Close() override;
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message query,
                                                              bool tcp) override;

 private:
  std::string name_;
  std::vector<DnsServerPtr> servers_;
  clock::Duration interval_;
};

}  // namespace quarl::dns
