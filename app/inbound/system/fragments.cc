/*
 * Collects the fragments of each datagram until they cover its whole payload, then builds one
 * packet from the first fragment's header and the joined data. Add drives the work: Parse reduces
 * either IP version to one FragmentView, expired datagrams are cleared, the fragment is checked
 * against the parts already held, and the oldest other datagrams are evicted to make room. Since
 * overlapping parts are refused, comparing the sum of the parts with the total length is enough to
 * see that nothing is missing. The private helpers expect mu_ to be held, and bytes_ must change
 * together with the parts it counts.
 */
#include "app/inbound/system/fragments.h"

#include <algorithm>
#include <cstring>

namespace quarl::system {

namespace {

constexpr uint8_t kProtocolFragment = 44;
constexpr uint16_t kMoreFragments4 = 0x2000;
constexpr size_t kFragmentHeader6 = 8;

// One fragment as the table sees it.
struct FragmentView {
  std::string key;
  uint32_t offset = 0;
  // A view into the packet, like `header`; Add copies what it keeps before the buffer goes.
  gtcpip::ConstBytes data;
  bool more = false;
  uint8_t next = 0;           // IPv6
  gtcpip::ConstBytes header;  // what a whole datagram's header is made of
  size_t max_payload = 0;     // what the whole datagram's payload may hold
};

bool Parse(const gtcpip::IPPacket& v, FragmentView& p) {
  const gtcpip::Bytes raw = v.Raw();
  if (!v.Is6()) {
    const uint16_t flags = gtcpip::Load16(&raw[6]);
    const size_t hl = v.HeaderLength();
    // The low 13 bits count units of 8 bytes: a field of 0x20b9 means offset 185 * 8 = 1480 with
    // more to come.
    p.offset = uint32_t(flags & 0x1fff) * 8;
    p.more = (flags & kMoreFragments4) != 0;
    p.data = gtcpip::ConstBytes(raw.data() + hl, v.PayloadLength());
    p.header = gtcpip::ConstBytes(raw.data(), hl);
    // The IPv4 length field counts the header, so 20 header bytes leave 65515 for the payload; the
    // IPv6 field leaves the fixed header out.
    p.max_payload = 0xffff - hl;
    // Source, destination, protocol and identification name the datagram.
    p.key.assign(1, '4');
    p.key.append(reinterpret_cast<const char*>(&raw[12]), 8);
    p.key.push_back(char(raw[9]));
    p.key.append(reinterpret_cast<const char*>(&raw[4]), 2);
    return true;
  }
  if (v.PayloadLength() < kFragmentHeader6) return false;
  const uint8_t* f = raw.data() + gtcpip::kIPv6HeaderLength;
  const uint16_t off = gtcpip::Load16(f + 2);
  // The offset is already in bytes once the low three bits are masked: 0x05a9 is offset 1448 with
  // the more bit set.
  p.offset = off & 0xfff8;
  p.more = (off & 1) != 0;
  p.next = f[0];
  p.data = gtcpip::ConstBytes(f + kFragmentHeader6, v.PayloadLength() - kFragmentHeader6);
  p.header = gtcpip::ConstBytes(raw.data(), gtcpip::kIPv6HeaderLength);
  p.max_payload = 0xffff;
  p.key.assign(1, '6');
  p.key.append(reinterpret_cast<const char*>(&raw[8]), 32);
  p.key.append(reinterpret_cast<const char*>(f + 4), 4);
  return true;
}

}  // namespace

bool Reassembler::IsFragment(const gtcpip::IPPacket& v) noexcept {
  if (v.Is6()) return v.TransportProtocol() == kProtocolFragment;
  return (gtcpip::Load16(&v.Raw()[6]) & (kMoreFragments4 | 0x1fff)) != 0;
}

void Reassembler::Erase(std::unordered_map<std::string, Pending>::iterator it) {
  bytes_ -= it->second.bytes;
  pending_.erase(it);
}

void Reassembler::ExpireLocked(clock::TimePoint now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.started >= limits_.timeout) {
      // Done here rather than through Erase, because the loop needs the iterator that erase
      // returns.
      bytes_ -= it->second.bytes;
      it = pending_.erase(it);
      stats_.expired.fetch_add(1, std::memory_order_relaxed);
    } else {
      ++it;
    }
  }
}

// Returns false when nothing but `keep` is held, which is what ends the loops in Add.
bool Reassembler::EvictOldestExcept(const std::string& keep) {
  auto oldest = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == pending_.end() || it->second.started < oldest->second.started) oldest = it;
  }
  if (oldest == pending_.end()) return false;
  Erase(oldest);
  stats_.evicted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Reassembler::Expire() {
  std::lock_guard lock(mu_);
  ExpireLocked(clock::Now());
}

size_t Reassembler::Datagrams() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t Reassembler::BytesHeld() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

buf::Buffer Reassembler::Add(buf::Buffer b, const gtcpip::IPPacket& v) {
  stats_.fragments.fetch_add(1, std::memory_order_relaxed);
  auto drop = [this] {
    stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    return buf::Buffer();
  };
  FragmentView p;
  if (!Parse(v, p)) return drop();
  const size_t end = size_t(p.offset) + p.data.size();
  // Every fragment but the last carries a multiple of 8 bytes; none reaches past 64 KiB.
  if ((p.more && (p.data.empty() || p.data.size() % 8 != 0)) || end > p.max_payload) {
    return drop();
  }
  const clock::TimePoint now = clock::Now();
  std::lock_guard lock(mu_);
  ExpireLocked(now);
  auto it = pending_.find(p.key);
  if (it == pending_.end()) {
    while (pending_.size() >= limits_.max_datagrams && EvictOldestExcept(p.key)) {
    }
    // Reached with a limit of 0, where there is nothing to evict.
    if (pending_.size() >= limits_.max_datagrams) return drop();
    it = pending_.emplace(p.key, Pending{}).first;
    // Set once; later fragments do not move it, so a slow trickle cannot keep a datagram past the
    // time-out.
    it->second.started = now;
  }
  Pending& d = it->second;
  // Ends the whole datagram, not just this fragment. `d` and `it` are invalid afterwards, so the
  // caller must return at once.
  auto fail = [&] {
    Erase(it);
    return drop();
  };
  // The last fragment fixes the total length. It contradicts the datagram if an earlier last
  // fragment ended elsewhere or if a held part reaches past it; parts are sorted and do not
  // overlap, so looking at the final one is enough.
  if (!p.more) {
    if ((d.have_last && d.total != end) ||
        (!d.parts.empty() && d.parts.rbegin()->first + d.parts.rbegin()->second.size() > end)) {
      return fail();
    }
    d.have_last = true;
    d.total = end;
  } else if (d.have_last && end > d.total) {
    return fail();
  }
  // Overlaps end the datagram; an exact repeat changes nothing.
  auto next = d.parts.lower_bound(p.offset);
  if (next != d.parts.end() && next->first == p.offset && next->second.size() == p.data.size()) {
    return buf::Buffer();
  }
  if (next != d.parts.end() && next->first < end) return fail();
  if (next != d.parts.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() > p.offset) return fail();
  }
  // The datagram being filled is spared, and erasing other entries of an unordered_map leaves `d`
  // and `it` valid.
  while (bytes_ + p.data.size() > limits_.max_bytes && EvictOldestExcept(p.key)) {
  }
  if (bytes_ + p.data.size() > limits_.max_bytes) return fail();
  if (p.offset == 0) {
    d.header.assign(p.header.begin(), p.header.end());
    d.next = p.next;
  }
  d.parts.emplace(p.offset, std::vector<uint8_t>(p.data.begin(), p.data.end()));
  d.bytes += p.data.size();
  bytes_ += p.data.size();
  b = buf::Buffer();  // what was needed of the fragment is copied
  // For example 1480 + 1480 + 1048 = 4008 held bytes against a total of 4008. An IPv6 fragment at
  // offset 0 without the more bit is complete on its own and comes out at once.
  if (!d.have_last || d.bytes != d.total || d.header.empty()) return buf::Buffer();

  // Whole: the first fragment's header, no fragment fields, then the fragments in order.
  const size_t hl = d.header.size();
  const size_t len = hl + d.total;
  buf::Buffer out = buf::Buffer::NewForMinWritable(int32_t(len));
  auto bytes = out.Extend(int32_t(len));
  auto* o = reinterpret_cast<uint8_t*>(bytes.data());
  std::memcpy(o, d.header.data(), hl);
  for (const auto& [off, data] : d.parts) {
    // A fragment may carry no data; its empty vector has no storage to copy from.
    if (!data.empty()) std::memcpy(o + hl + off, data.data(), data.size());
  }
  // An IPv4 header with options can be 40 bytes long too, so the version nibble has to agree.
  if (hl == gtcpip::kIPv6HeaderLength && (o[0] >> 4) == 6) {
    gtcpip::Store16(o + 4, uint16_t(d.total));
    o[6] = d.next;
  } else {
    gtcpip::Store16(o + 2, uint16_t(len));
    // Clears the offset, the more flag and the don't-fragment bit together; the checksum is
    // computed after both stores because it covers them.
    gtcpip::Store16(o + 6, 0);
    gtcpip::IPv4(gtcpip::Bytes(o, len)).ResetChecksum();
  }
  Erase(it);
  stats_.reassembled.fetch_add(1, std::memory_order_relaxed);
  return out;
}

}  // namespace quarl::system
