#include "common/retry/retry.h"

#include <string>
#include <vector>

namespace quarl::retry {

const Error& AllAttemptsFailed() {
  static const Error e = errors::New("all retry attempts failed");
  return e;
}

boost::asio::awaitable<Error> Strategy::On(Function fn, Context ctx) const {
  std::vector<Error> failures;
  failures.push_back(AllAttemptsFailed());
  for (int i = 0; i < attempts_; ++i) {
    Error err = co_await fn();
    if (!err) co_return Error();
    // The joined error is read by people: a run of attempts that failed alike shows once. "Alike"
    // is by text on purpose, since each attempt makes a new error value of its own.
    if (failures.size() == 1 || failures.back().Message() != err.Message()) {
      failures.push_back(err);
    }
    const clock::Duration pause = pause_ ? pause_(i) : clock::Duration::zero();
    if (pause > clock::Duration::zero()) {
      if (Error ended = co_await context::Sleep(ctx, pause)) {
        failures.push_back(ended);
        co_return errors::Join(std::move(failures));
      }
    }
  }
  co_return errors::Join(std::move(failures));
}

Strategy Timed(int attempts, int64_t delay_ms) {
  return Strategy(attempts, [delay_ms](int) { return std::chrono::milliseconds(delay_ms); });
}

Strategy ExponentialBackoff(int attempts, int64_t step_ms) {
  return Strategy(attempts,
                  [step_ms](int i) { return std::chrono::milliseconds(step_ms * int64_t{i}); });
}

}  // namespace quarl::retry
