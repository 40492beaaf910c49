#include "app/router/selector/strategy.h"

#include "common/log/log.h"

namespace quarl::selector {
namespace {

using Candidates = std::vector<OutHandlerPtr>;

// Those not known to have failed.
Candidates NotFailed(const Candidates& c) {
  Candidates out;
  for (const auto& h : c) {
    if (h->GetOk() >= 0) out.push_back(h);
  }
  return out;
}

Candidates Usable(const Candidates& c) {
  Candidates out;
  for (const auto& h : c) {
    if (h->GetOk() > 0) out.push_back(h);
  }
  return out;
}

// With no usable candidate, the first untested one stands in: it may well work.
Candidates FirstUntested(const Candidates& c) {
  for (const auto& h : c) {
    if (h->GetOk() == 0) return {h};
  }
  return {};
}

class AllStrategy final : public SelectStrategy {
 public:
  bool Ping() const override { return false; }
  Candidates Select(const Candidates& c) const override { return c; }
  bool Speed() const override { return false; }
  bool Usable() const override { return false; }
};

class AllOkStrategy final : public SelectStrategy {
 public:
  bool Ping() const override { return false; }
  Candidates Select(const Candidates& c) const override {
    auto ok = selector::Usable(c);
    if (!ok.empty()) return ok;
    return NotFailed(c);
  }
  bool Speed() const override { return false; }
  bool Usable() const override { return true; }
};

class LeastPingStrategy final : public SelectStrategy {
 public:
  bool Ping() const override { return true; }
  Candidates Select(const Candidates& c) const override {
    OutHandlerPtr best;
    for (const auto& h : c) {
      if (h->GetOk() <= 0) continue;
      // A first usable candidate without a ping yet stays the best: it is usable, and a later
      // ping test decides.
      if (!best || (h->GetPing() > 0 && h->GetPing() < best->GetPing())) best = h;
    }
    if (best) return {best};
    return FirstUntested(c);
  }
  bool Speed() const override { return false; }
  bool Usable() const override { return false; }
};

class HighestThroughputStrategy final : public SelectStrategy {
 public:
  bool Ping() const override { return false; }
  Candidates Select(const Candidates& c) const override {
    OutHandlerPtr best;
    for (const auto& h : c) {
      if (h->GetOk() <= 0) continue;
      if (!best || h->GetSpeed() > best->GetSpeed()) best = h;
    }
    if (best) return {best};
    return FirstUntested(c);
  }
  bool Speed() const override { return true; }
  bool Usable() const override { return false; }
};

class TopPingStrategy final : public SelectStrategy {
 public:
  bool Ping() const override { return true; }
  Candidates Select(const Candidates& c) const override {
    if (c.empty()) return {};
    int64_t best = 0;
    for (const auto& h : c) {
      int64_t p = h->GetPing();
      if (h->GetOk() > 0 && p > 0 && (best == 0 || p < best)) best = p;
    }
    if (best == 0) return NotFailed(c);
    const int64_t limit = best + best * 30 / 100;
    Candidates out;
    for (const auto& h : c) {
      int64_t p = h->GetPing();
      if (h->GetOk() > 0 && p > 0 && p <= limit) out.push_back(h);
    }
    if (out.empty()) return NotFailed(c);
    return out;
  }
  bool Speed() const override { return false; }
  bool Usable() const override { return false; }
};

class TopThroughputStrategy final : public SelectStrategy {
 public:
  bool Ping() const override { return false; }
  Candidates Select(const Candidates& c) const override {
    if (c.empty()) return {};
    int64_t best = 0;
    for (const auto& h : c) {
      if (h->GetOk() > 0 && h->GetSpeed() > best) best = h->GetSpeed();
    }
    if (best > 0) {
      const int64_t floor = best * 70 / 100;
      Candidates out;
      for (const auto& h : c) {
        if (h->GetOk() > 0 && h->GetSpeed() >= floor) out.push_back(h);
      }
      return out;
    }
    auto ok = selector::Usable(c);
    if (!ok.empty()) return ok;
    return NotFailed(c);
  }
  bool Speed() const override { return true; }
  bool Usable() const override { return false; }
};

}  // namespace

const SelectStrategy& StrategyFor(kivo::router::SelectorConfig::SelectingStrategy s) {
  static const AllStrategy all;
  static const AllOkStrategy all_ok;
  static const LeastPingStrategy least_ping;
  static const HighestThroughputStrategy most_throughput;
  static const TopPingStrategy top_ping;
  static const TopThroughputStrategy top_throughput;
  switch (s) {
    case kivo::router::SelectorConfig::ALL:
      return all;
    case kivo::router::SelectorConfig::ALL_OK:
      return all_ok;
    case kivo::router::SelectorConfig::LEAST_PING:
      return least_ping;
    case kivo::router::SelectorConfig::MOST_THROUGHPUT:
      return most_throughput;
    case kivo::router::SelectorConfig::TOP_PING:
      return top_ping;
    case kivo::router::SelectorConfig::TOP_THROUGHPUT:
      return top_throughput;
    default:
      break;
  }
  log::Warn("unknown selecting strategy, using ALL", log::F("strategy", static_cast<int>(s)));
  return all;
}

}  // namespace quarl::selector
