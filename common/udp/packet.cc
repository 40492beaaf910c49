#include "common/udp/packet.h"

namespace quarl::udp {

boost::asio::awaitable<Result<Packet>> SecondDdlReaderWriter::ReadPacket() {
  if (next_ < held_.size()) {
    Packet p = std::move(held_[next_++]);
    if (next_ == held_.size()) {
      held_.clear();
      held_.shrink_to_fit();
      next_ = 0;
    }
    co_return p;
  }
  co_return co_await inner_.ReadPacket();
}

boost::asio::awaitable<Error> SecondDdlReaderWriter::WritePacket(Packet p) {
  return inner_.WritePacket(std::move(p));
}

}  // namespace quarl::udp
