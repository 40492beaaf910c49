#include "ui/app/outbound/outbounds_bloc/node_tests_port.h"

#include <algorithm>

namespace corvane::outbounds_bloc {

runtime::Task<quarl::Result<std::vector<database::OutboundHandler>>> BlocNodeTests::getHandlers() {
  auto rows = co_await repo_.getAllHandlers();
  if (!rows) co_return rows;
  std::sort(rows->begin(), rows->end(),
            [](const database::OutboundHandler& a, const database::OutboundHandler& b) {
              return a.id < b.id;
            });
  co_return rows;
}

}  // namespace corvane::outbounds_bloc
