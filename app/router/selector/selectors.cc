#include "app/router/selector/selectors.h"

#include "common/log/log.h"

namespace quarl::selector {

class Selectors::Forwarder final : public i::IPv6SupportChangeObserver {
 public:
  explicit Forwarder(Selectors* owner) : owner_(owner) {}
  void OnIPv6SupportChanged() override {
    std::lock_guard lock(mu_);
    if (owner_) owner_->OnIPv6SupportChanged();
  }
  void Detach() {
    std::lock_guard lock(mu_);
    owner_ = nullptr;
  }

 private:
  std::mutex mu_;
  Selectors* owner_;
};

Selectors::Selectors(boost::asio::any_io_executor ex)
    : SelectedHandlersChangeNotifier(ex),
      ex_(ex),
      ipv6_(ex),
      forwarder_(std::make_shared<Forwarder>(this)) {}

Selectors::~Selectors() { static_cast<Forwarder&>(*forwarder_).Detach(); }

void Selectors::AddSelector(SelectorImplPtr s) {
  if (!s) return;
  SelectorImplPtr old;
  bool start = false;
  {
    std::unique_lock lock(mu_);
    auto& slot = selectors_[s->Tag()];
    old = std::move(slot);
    slot = s;
    s->SetSessionInterrupter(session_interrupter_);
    start = started_;
  }
  if (old) {
    old->Unregister(forwarder_.get());
    old->Close();
  }
  s->Register(forwarder_);
  std::weak_ptr<Selectors> weak = weak_from_this();
  s->SetOnUpdate([weak, tag = s->Tag()](const std::vector<std::string>& tags) {
    if (auto r = weak.lock()) r->NotifySelectedHandlersChanged(tag, tags);
  });
  // Started outside the lock: a selector's start queues its first load, and routing must never
  // wait behind a filter that retries.
  if (start) s->Start();
  ipv6_.Notify();
}

void Selectors::RemoveSelector(std::string_view tag) {
  SelectorImplPtr s;
  std::shared_ptr<SessionInterrupter> si;
  {
    std::unique_lock lock(mu_);
    auto it = selectors_.find(tag);
    if (it != selectors_.end()) {
      s = std::move(it->second);
      selectors_.erase(it);
    }
    si = session_interrupter_;
  }
  if (s) {
    s->Unregister(forwarder_.get());
    s->Close();
    if (si) si->InterruptAll(s->Tag());
  }
  ipv6_.Notify();
}

void Selectors::RemoveAllSelectors() {
  std::map<std::string, SelectorImplPtr, std::less<>> old;
  std::shared_ptr<SessionInterrupter> si;
  {
    std::unique_lock lock(mu_);
    old.swap(selectors_);
    si = session_interrupter_;
  }
  for (auto& [tag, s] : old) {
    s->Unregister(forwarder_.get());
    s->Close();
    if (si) si->InterruptAll(tag);
  }
}

i::SelectorPtr Selectors::GetSelector(std::string_view tag) { return GetSelectorImpl(tag); }

SelectorImplPtr Selectors::GetSelectorImpl(std::string_view tag) {
  std::shared_lock lock(mu_);
  auto it = selectors_.find(tag);
  return it == selectors_.end() ? nullptr : it->second;
}

std::vector<SelectorImplPtr> Selectors::GetAllSelectors() { return Snapshot(); }

std::vector<SelectorImplPtr> Selectors::Snapshot() {
  std::shared_lock lock(mu_);
  std::vector<SelectorImplPtr> out;
  out.reserve(selectors_.size());
  for (const auto& [tag, s] : selectors_) out.push_back(s);
  return out;
}

void Selectors::SetSessionInterrupter(std::shared_ptr<SessionInterrupter> si) {
  std::unique_lock lock(mu_);
  session_interrupter_ = si;
  for (auto& [tag, s] : selectors_) s->SetSessionInterrupter(si);
}

Error Selectors::Start() {
  std::vector<SelectorImplPtr> present;
  {
    std::unique_lock lock(mu_);
    started_ = true;
    for (const auto& [tag, s] : selectors_) present.push_back(s);
  }
  for (auto& s : present) s->Start();
  return {};
}

Error Selectors::Close() {
  std::shared_ptr<SessionInterrupter> si;
  {
    std::shared_lock lock(mu_);
    si = session_interrupter_;
  }
  for (auto& s : Snapshot()) {
    s->Close();
    if (si) si->InterruptAll(s->Tag());
  }
  return {};
}

void Selectors::OnHandlerChanged() {
  log::Debug("Selectors OnHandlerChanged");
  for (auto& s : Snapshot()) s->Load();
}

void Selectors::OnHandlerSpeedChanged(const std::string& tag, int64_t speed) {
  for (auto& s : Snapshot()) s->OnHandlerSpeedChanged(tag, speed);
}

}  // namespace quarl::selector
