#pragma once

// What a selector made outside the builder's first pass reads of the running core: whether a
// handler carries traffic, and the dispatcher's handler failures. The build and the control
// service's selector changes make selectors the same way, so they share these.

#include "app/router/selector/selector.h"
#include "i/router.h"

#include <memory>

namespace quarl::dispatcher {
class Dispatcher;
}
namespace quarl::stats {
class OutStats;
}

namespace quarl::grpcservice {

// Handler activity from the per-handler statistics; none without statistics.
std::shared_ptr<selector::HandlerInfo> ActivityOf(std::shared_ptr<stats::OutStats> s);

// The dispatcher's failures, held weakly: the dispatcher reaches the selectors through its router,
// so a strong hold back would keep the whole instance alive.
std::shared_ptr<i::HandlerErrorChangeSubject> ErrorsOf(std::weak_ptr<dispatcher::Dispatcher> d);

}  // namespace quarl::grpcservice
