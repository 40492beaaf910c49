#pragma once

// Servers, sets and message helpers shared by the DNS rule, hijacker and handler tests.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/dns/hijack.h"
#include "app/dns/server.h"
#include "common/buf/buffer.h"
#include "common/dns/message/message.h"
#include "common/udp/packet.h"
#include "i/sets.h"

namespace quarl::dns::testing {

inline dnsmsg::Message Query(std::string name, uint16_t type, uint16_t id = 7) {
  dnsmsg::Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.questions.push_back({std::move(name), type, dnsmsg::kClassINET});
  return m;
}

inline dnsmsg::RR ARecord(std::string name, std::array<uint8_t, 4> ip, uint32_t ttl = 60) {
  dnsmsg::RR rr;
  rr.name = std::move(name);
  rr.type = dnsmsg::kTypeA;
  rr.ttl = ttl;
  rr.data = dnsmsg::A{ip};
  return rr;
}

inline dnsmsg::RR AAAARecord(std::string name, std::array<uint8_t, 16> ip, uint32_t ttl = 60) {
  dnsmsg::RR rr;
  rr.name = std::move(name);
  rr.type = dnsmsg::kTypeAAAA;
  rr.ttl = ttl;
  rr.data = dnsmsg::AAAA{ip};
  return rr;
}

inline buf::Buffer Encode(const dnsmsg::Message& m) {
  buf::Buffer b = buf::Buffer::New();
  auto wire = dnsmsg::Pack(m);
  // A message that cannot be packed yields an empty buffer rather than an error, so a test that
  // sees no bytes should look at the message it built.
  if (wire) b.Write(std::as_bytes(std::span<const uint8_t>(*wire)));
  return b;
}

inline Result<dnsmsg::Message> Decode(const buf::Buffer& b) {
  auto bytes = b.Bytes();
  return dnsmsg::Unpack(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

inline const net::Destination kAsker = net::UDPDestination(net::Address::IPv4({10, 0, 0, 2}), 5353);
inline const net::Destination kDnsAddr = net::UDPDestination(net::Address::IPv4({10, 0, 0, 1}), 53);

inline udp::Packet QueryPacket(const dnsmsg::Message& m) {
  return udp::Packet{Encode(m), kAsker, kDnsAddr};
}

// Answers every query with one A record (`ip`) for the asked name, or fails with `fail`; records
// the names it was asked and whether over a stream.
class StubServer : public DnsServer {
 public:
  // The default `fail` is an empty Error, which tests as false and so means that queries are
  // answered.
  explicit StubServer(std::string name, std::array<uint8_t, 4> ip = {1, 2, 3, 4}, Error fail = {})
      : name_(std::move(name)), ip_(ip), fail_(std::move(fail)) {}
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context, dnsmsg::Message query,
                                                              bool tcp) override {
    {
      std::lock_guard l(mu_);
      // Recorded before the failure check, so refused queries show up too. A query with no
      // question is noted as "", which keeps `asked_` and `tcp_` the same length: entry i of both
      // belongs to the same query.
      asked_.push_back(query.questions.empty() ? "" : query.questions.front().name);
      tcp_.push_back(tcp);
    }
    if (fail_) co_return Err(fail_);
    dnsmsg::Message r = EmptyReply(query);
    // The answer is an A record whatever type was asked, so a query for AAAA gets one as well; a
    // query with no question gets a reply with no answers.
    if (!query.questions.empty()) r.answers.push_back(ARecord(query.questions.front().name, ip_));
    co_return r;
  }
  std::string Name() const override { return name_; }
  std::vector<std::string> Asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }
  std::vector<bool> Tcp() const {
    std::lock_guard l(mu_);
    return tcp_;
  }

 private:
  std::string name_;
  std::array<uint8_t, 4> ip_;
  Error fail_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<bool> tcp_;
};

// A raw-datagram server: keeps the packets written to it; the test hands replies out through
// `replies`.
class StubConn final : public DnsConn, public DnsServer {
 public:
  Error Start() override { return {}; }
  Error Close() override {
    // ReadPacket waits on this same queue, so closing the server has to close it too.
    replies.Close();
    return {};
  }
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context, dnsmsg::Message query,
                                                              bool) override {
    ++handled;
    dnsmsg::Message r = EmptyReply(query);
    r.answers.push_back(ARecord(query.questions.front().name, {9, 9, 9, 9}));
    co_return r;
  }
  std::string Name() const override { return "conn"; }
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    std::lock_guard l(mu);
    written.push_back(std::move(p));
    co_return Error();
  }
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    co_return co_await replies.Pop();
  }

  // Guards `written`; a test that reads the list while packets may still arrive must hold it.
  // `handled` is atomic and needs no lock.
  std::mutex mu;
  std::vector<udp::Packet> written;
  PacketQueue replies{16};
  std::atomic<int> handled{0};
};

// Matches the names in `names` exactly; records what it was asked.
class NameSet final : public i::DomainSet {
 public:
  explicit NameSet(std::vector<std::string> names) : names_(std::move(names)) {}
  bool Match(std::string_view domain) const override {
    std::lock_guard l(mu_);
    // Noted before the comparison, so names that did not match are recorded as well. Match is
    // const, hence the mutable list and mutex.
    asked_.emplace_back(domain);
    for (const auto& n : names_) {
      if (n == domain) return true;
    }
    return false;
  }
  std::vector<std::string> Asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  std::vector<std::string> names_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

}  // namespace quarl::dns::testing
