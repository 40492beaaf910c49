#include "i/handler.h"

#include <type_traits>

#include "common/buf/io.h"

namespace quarl::i {

std::shared_ptr<ICMPOutbound> AsICMPOutbound(const OutboundPtr& h) {
  OutboundPtr cur = h;
  while (cur) {
    if (auto icmp = std::dynamic_pointer_cast<ICMPOutbound>(cur)) return icmp;
    auto* unwrapper = dynamic_cast<OutboundUnwrapper*>(cur.get());
    if (!unwrapper) break;
    OutboundPtr next = unwrapper->UnwrapOutbound();
    if (!next || next.get() == cur.get()) break;
    cur = std::move(next);
  }
  return nullptr;
}

namespace {

// The innermost layer of one side of a stack, with the layers that watch it; null when a layer
// must stay (or stay for now).
template <class Layer, class Unwrapper>
Layer* Innermost(Layer* cur, boost::container::small_vector<buf::Watcher*, 4>& watchers) {
  for (;;) {
    if (dynamic_cast<DatagramPort*>(cur)) return cur;
    auto* u = dynamic_cast<Unwrapper*>(cur);
    if (!u) return nullptr;
    buf::Unwrap okay;
    Layer* inner;
    if constexpr (std::is_same_v<Unwrapper, buf::UnwrapReader>) {
      okay = u->OkayToUnwrapReader();
      inner = u->InnerReader();
    } else {
      okay = u->OkayToUnwrapWriter();
      inner = u->InnerWriter();
    }
    if (okay != buf::Unwrap::kNow || !inner || inner == cur) return nullptr;
    if (auto* w = dynamic_cast<buf::Watcher*>(cur)) watchers.push_back(w);
    cur = inner;
  }
}

}  // namespace

void DatagramPortStack::TellRead(const Result<buf::MultiBuffer>& r) const {
  for (buf::Watcher* w : read_watchers) w->WatchRead(r);
}

void DatagramPortStack::TellWrite(const buf::MultiBuffer& mb) const {
  for (buf::Watcher* w : write_watchers) w->WatchWrite(mb);
}

DatagramPortStack FindDatagramPort(buf::ReaderWriter& rw) {
  DatagramPortStack s;
  buf::Reader* r = Innermost<buf::Reader, buf::UnwrapReader>(&rw, s.read_watchers);
  buf::Writer* w = Innermost<buf::Writer, buf::UnwrapWriter>(&rw, s.write_watchers);
  auto* from = dynamic_cast<DatagramPort*>(r);
  if (from && from == dynamic_cast<DatagramPort*>(w)) {
    s.port = from;
  } else {
    s.read_watchers.clear();
    s.write_watchers.clear();
  }
  return s;
}

}  // namespace quarl::i
