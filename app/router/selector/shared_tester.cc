#include "app/router/selector/shared_tester.h"

#include "common/done/done.h"

namespace quarl::selector {

struct SharedUsableTester::Run {
  done::Instance done;
  bool usable = false;  // written before `done` closes
};

boost::asio::awaitable<bool> SharedUsableTester::TestUsable(Context ctx, i::OutboundPtr h,
                                                            bool retry) {
  const std::string tag = h->Tag();
  std::shared_ptr<Run> run;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = runs_[tag];
    if (!slot) {
      slot = std::make_shared<Run>();
      leader = true;
    }
    run = slot;
  }
  if (!leader) {
    co_await run->done.Wait();
    co_return run->usable;
  }
  bool usable = false;
  try {
    usable = co_await inner_->TestUsable(std::move(ctx), std::move(h), retry);
  } catch (...) {
    // Followers must not wait forever for a run that threw; they read it as a failure.
    run->usable = false;
    {
      std::lock_guard lock(mu_);
      runs_.erase(tag);
    }
    run->done.Close();
    throw;
  }
  run->usable = usable;
  {
    std::lock_guard lock(mu_);
    runs_.erase(tag);
  }
  run->done.Close();
  co_return usable;
}

}  // namespace quarl::selector
