#pragma once

// A proxy user as inbounds and outbounds know it: the id the router matches, the secret the
// protocol checks, and one byte counter shared by every session of the user.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "i/user.h"

namespace quarl::user {

class User final : public i::User {
 public:
  User(std::string uuid, std::string secret)
      : uuid_(std::move(uuid)),
        secret_(std::move(secret)),
        counter_(std::make_shared<std::atomic<uint64_t>>(0)) {}

  std::string Uid() const override { return uuid_; }
  std::string Secret() const override { return secret_; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return counter_; }

 private:
  std::string uuid_;
  std::string secret_;
  std::shared_ptr<std::atomic<uint64_t>> counter_;
};

}  // namespace quarl::user
