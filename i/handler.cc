#include "i/handler.h"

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

// The datagram port at the bottom of one side of a stack, with the layers above it that watch;
// null when a layer must stay (or stay for now), or the bottom is no port. A port is no layer that
// unwraps, so the walk asks for it only where the unwrapping ends: a sideways cast per layer would
// walk the type graph each time.
template <class Layer>
DatagramPort* Innermost(Layer* cur, boost::container::small_vector<buf::Watcher*, 4>& watchers) {
  for (;;) {
    auto* u = buf::UnwrapOf(cur);
    if (!u) return dynamic_cast<DatagramPort*>(cur);
    if (buf::OkayToUnwrap(u) != buf::Unwrap::kNow) return nullptr;
    Layer* inner = buf::InnerOf(u);
    if (!inner || inner == cur) return nullptr;
    if (buf::Watcher* w = cur->AsWatcher()) watchers.push_back(w);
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
  DatagramPort* from = Innermost<buf::Reader>(&rw, s.read_watchers);
  DatagramPort* to = Innermost<buf::Writer>(&rw, s.write_watchers);
  if (from && from == to) {
    s.port = from;
  } else {
    s.read_watchers.clear();
    s.write_watchers.clear();
  }
  return s;
}

}  // namespace quarl::i
