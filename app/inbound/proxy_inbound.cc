#include "app/inbound/proxy_inbound.h"

namespace quarl::inbound {

Error ProxyInbound::Start() {
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (Error err = workers_[i]->Start()) {
      for (size_t j = 0; j < i; ++j) workers_[j]->Close();
      return err;
    }
  }
  return {};
}

boost::asio::awaitable<Error> ProxyInbound::StartAsync() {
  for (size_t i = 0; i < workers_.size(); ++i) {
    Error err;
    if (auto* a = dynamic_cast<AsyncStartable*>(workers_[i].get())) {
      err = co_await a->StartAsync();
    } else {
      err = workers_[i]->Start();
    }
    if (err) {
      for (size_t j = 0; j < i; ++j) workers_[j]->Close();
      co_return err;
    }
  }
  co_return Error();
}

Error ProxyInbound::Close() {
  std::vector<Error> errs;
  for (auto& w : workers_) {
    if (Error e = w->Close()) errs.push_back(e);
  }
  return errors::Join(std::move(errs));
}

Error ProxyInbound::AddUser(std::shared_ptr<const i::User> user) {
  std::vector<Error> errs;
  for (auto& m : user_manages_) {
    if (Error e = m->AddUser(user)) errs.push_back(e);
  }
  return errors::Join(std::move(errs));
}

Error ProxyInbound::RemoveUser(std::shared_ptr<const i::User> user) {
  std::vector<Error> errs;
  for (auto& m : user_manages_) {
    if (Error e = m->RemoveUser(user)) errs.push_back(e);
  }
  return errors::Join(std::move(errs));
}

void ProxyInbound::WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport> report) {
  for (auto& m : user_manages_) m->WithOnUnauthorizedRequest(report);
}

}  // namespace quarl::inbound
