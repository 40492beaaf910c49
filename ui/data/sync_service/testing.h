/*
 * Answers each backend call from plain fields and records its arguments, so a test decides what
 * comes back and checks what was sent. Texts put in `rows` go out with the next take, while
 * uploads stay in `calls` until Uploaded decodes them into operations. The two sign-in sources are
 * independent: TestAuth tells its listeners about a state, whereas `signed_in` decides whether the
 * backend has a session.
 */
#pragma once

// A hosted backend kept in memory and a sign-in state a test sets, for tests of cloud sync and of
// the screens over it.

#include "ui/data/sync_service/sync_data.h"
#include "ui/data/sync_service/sync_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvane::sync_service::testing {

struct Call {
  std::string name;
  std::string authorization;
  std::string body;
};

class MemoryBackend final : public SyncBackend {
 public:
  std::optional<BackendSession> session() const override {
    if (!signed_in) return std::nullopt;
    return BackendSession{"user-1", "access-token-1"};
  }
  runtime::Task<Result<int>> invokeFunction(std::string name, std::string authorization,
                                            std::string body) override {
    // Recorded before the failure check, so a failed upload shows up in `calls` and in Uploaded as
    // well.
    calls.push_back({name, authorization, body});
    if (fail_functions) co_return quarl::Err(quarl::errors::New("status 500: Internal"));
    co_return 200;
  }
  runtime::Task<Result<std::vector<std::string>>> takeSyncOperations(
      std::string user_id, std::string device_id) override {
    takes.push_back(user_id + "/" + device_id);
    // A moved-from vector has no guaranteed content, so it is cleared to make sure that each text
    // is handed out only once.
    std::vector<std::string> out = std::move(rows);
    rows.clear();
    co_return out;
  }
  runtime::Task<Error> updateDeviceIdToken(std::string user_id, std::string device_id,
                                           std::string updated_at,
                                           std::optional<std::string> fcm_token) override {
    updates.push_back(user_id + "/" + device_id + "/" + (fcm_token ? *fcm_token : "null"));
    last_updated_at = updated_at;
    co_return Error();
  }
  // The operations of every "syncrhonization" call so far, read with `password`.
  std::vector<std::vector<kivo::SyncOperation>> Uploaded(std::optional<std::string> password) {
    std::vector<std::vector<kivo::SyncOperation>> out;
    for (const Call& c : calls) {
      // Registrations are recorded in the same list and are passed over here.
      if (c.name != kSyncFunction) continue;
      auto body = nlohmann::json::parse(c.body);
      auto ops = DecodeSyncData(body["data"].get<std::string>(), password);
      EXPECT_TRUE(ops.has_value());
      // A text that cannot be decoded fails the test but still adds an empty batch, so the
      // positions keep matching the calls.
      out.push_back(ops ? *ops : std::vector<kivo::SyncOperation>{});
    }
    return out;
  }

  bool signed_in = true;
  bool fail_functions = false;
  std::vector<Call> calls;
  std::vector<std::string> takes;
  std::vector<std::string> updates;
  std::string last_updated_at;
  std::vector<std::string> rows;  // "data" texts kept for this device
};

// Starts with an empty AuthState, which means signed out; setting an empty one again signs the
// user out.
class TestAuth final : public runtime::Cubit<AuthState> {
 public:
  explicit TestAuth(runtime::Loop& loop) : Cubit(loop, AuthState{}) {}
  void Set(AuthState s) { Emit(std::move(s)); }
};

}  // namespace corvane::sync_service::testing
