#include "app/grpcservice/selector_sources.h"

#include "app/dispatcher/dispatcher.h"
#include "app/outbound/stats/stats.h"

namespace quarl::grpcservice {

namespace {

class OutStatsActivity final : public selector::HandlerInfo {
 public:
  explicit OutStatsActivity(std::shared_ptr<stats::OutStats> s) : stats_(std::move(s)) {}
  bool IsHandlerActive(const std::string& tag) override { return stats_->IsHandlerActive(tag); }

 private:
  std::shared_ptr<stats::OutStats> stats_;
};

class DispatcherErrors final : public i::HandlerErrorChangeSubject {
 public:
  explicit DispatcherErrors(std::weak_ptr<dispatcher::Dispatcher> d) : d_(std::move(d)) {}
  void AddHandlerErrorObserver(std::shared_ptr<i::HandlerErrorObserver> o) override {
    if (auto d = d_.lock()) d->AddHandlerErrorObserver(std::move(o));
  }
  void RemoveHandlerErrorObserver(const std::shared_ptr<i::HandlerErrorObserver>& o) override {
    if (auto d = d_.lock()) d->RemoveHandlerErrorObserver(o);
  }

 private:
  std::weak_ptr<dispatcher::Dispatcher> d_;
};

}  // namespace

std::shared_ptr<selector::HandlerInfo> ActivityOf(std::shared_ptr<stats::OutStats> s) {
  if (!s) return nullptr;
  return std::make_shared<OutStatsActivity>(std::move(s));
}

std::shared_ptr<i::HandlerErrorChangeSubject> ErrorsOf(std::weak_ptr<dispatcher::Dispatcher> d) {
  return std::make_shared<DispatcherErrors>(std::move(d));
}

}  // namespace quarl::grpcservice
