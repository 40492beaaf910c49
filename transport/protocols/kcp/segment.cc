#include "transport/protocols/kcp/segment.h"

namespace quarl::kcp {
namespace {

uint16_t Get16(std::span<const std::byte> b) {
  return uint16_t(uint16_t(b[0]) << 8 | uint16_t(b[1]));
}
uint32_t Get32(std::span<const std::byte> b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}
void Put16(std::span<std::byte> b, uint16_t v) {
  b[0] = std::byte(v >> 8);
  b[1] = std::byte(v);
}
void Put32(std::span<std::byte> b, uint32_t v) {
  b[0] = std::byte(v >> 24);
  b[1] = std::byte(v >> 16);
  b[2] = std::byte(v >> 8);
  b[3] = std::byte(v);
}
void PutHead(std::span<std::byte> b, uint16_t conv, Command cmd, SegmentOption opt) {
  Put16(b, conv);
  b[2] = std::byte(cmd);
  b[3] = std::byte(opt);
}

}  // namespace

uint16_t ConversationOf(const Segment& s) {
  return std::visit([](const auto& x) { return x.Conv; }, s);
}

Command CommandOf(const Segment& s) {
  if (std::holds_alternative<AckSegment>(s)) return CommandAck;
  if (std::holds_alternative<DataSegment>(s)) return CommandData;
  return std::get<CmdOnlySegment>(s).Cmd;
}

int32_t ByteSizeOf(const Segment& s) {
  return std::visit([](const auto& x) { return x.ByteSize(); }, s);
}

void Serialize(const DataSegment& s, std::span<std::byte> out) {
  PutHead(out, s.Conv, CommandData, s.Option);
  Put32(out.subspan(4), s.Timestamp);
  Put32(out.subspan(8), s.Number);
  Put32(out.subspan(12), s.SendingNext);
  const auto payload = s.payload.Bytes();
  Put16(out.subspan(16), uint16_t(payload.size()));
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + 18);
}

void Serialize(const AckSegment& s, std::span<std::byte> out) {
  PutHead(out, s.Conv, CommandAck, s.Option);
  Put32(out.subspan(4), s.ReceivingWindow);
  Put32(out.subspan(8), s.ReceivingNext);
  Put32(out.subspan(12), s.Timestamp);
  out[16] = std::byte(s.NumberList.size());
  size_t off = 17;
  for (uint32_t n : s.NumberList) {
    Put32(out.subspan(off), n);
    off += 4;
  }
}

void Serialize(const CmdOnlySegment& s, std::span<std::byte> out) {
  PutHead(out, s.Conv, s.Cmd, s.Option);
  Put32(out.subspan(4), s.SendingNext);
  Put32(out.subspan(8), s.ReceivingNext);
  Put32(out.subspan(12), s.PeerRTO);
}

void Serialize(const Segment& s, std::span<std::byte> out) {
  std::visit([out](const auto& x) { Serialize(x, out); }, s);
}

std::optional<std::pair<Segment, std::span<const std::byte>>> ReadSegment(
    std::span<const std::byte> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const uint16_t conv = Get16(bytes);
  const Command cmd = Command(bytes[2]);
  const SegmentOption opt = SegmentOption(bytes[3]);
  auto rest = bytes.subspan(4);
  if (cmd == CommandData) {
    // The fixed fields and at least one byte more.
    if (rest.size() < 15) return std::nullopt;
    DataSegment s;
    s.Conv = conv;
    s.Option = opt;
    s.Timestamp = Get32(rest);
    s.Number = Get32(rest.subspan(4));
    s.SendingNext = Get32(rest.subspan(8));
    const uint16_t len = Get16(rest.subspan(12));
    rest = rest.subspan(14);
    if (rest.size() < len) return std::nullopt;
    s.payload = buf::Buffer::NewForMinWritable(len);
    s.payload.Write(rest.first(len));
    return std::make_pair(Segment(std::move(s)), rest.subspan(len));
  }
  if (cmd == CommandAck) {
    if (rest.size() < 13) return std::nullopt;
    AckSegment s;
    s.Conv = conv;
    s.Option = opt;
    s.ReceivingWindow = Get32(rest);
    s.ReceivingNext = Get32(rest.subspan(4));
    s.Timestamp = Get32(rest.subspan(8));
    const size_t count = size_t(rest[12]);
    rest = rest.subspan(13);
    if (rest.size() < 4 * count) return std::nullopt;
    s.NumberList.reserve(count);
    for (size_t i = 0; i < count; ++i) s.NumberList.push_back(Get32(rest.subspan(4 * i)));
    return std::make_pair(Segment(std::move(s)), rest.subspan(4 * count));
  }
  if (rest.size() < 12) return std::nullopt;
  CmdOnlySegment s;
  s.Conv = conv;
  s.Cmd = cmd;
  s.Option = opt;
  s.SendingNext = Get32(rest);
  s.ReceivingNext = Get32(rest.subspan(4));
  s.PeerRTO = Get32(rest.subspan(8));
  return std::make_pair(Segment(s), rest.subspan(12));
}

}  // namespace quarl::kcp
