/*
 * Answers the notifier's calls from plain public fields that a test fills in, and records what was
 * asked for. Set() and Push() drive the status and the newest stream, so a stream must have been
 * opened before Push() is called. The lookups finish without waiting for anything.
 */
#pragma once

// A stand-in for the controller's statistics stream, node sets and the node table, scripted by
// tests of the statistics and their cards.

#include "ui/app/home/stats_core.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane::home::testing {

using kivo::grpcservice::StatsResponse;
using Stream = grpc_bridge::ServerStream<StatsResponse>;
using tm::QuarlStatus;
template <class T>
using Task = runtime::Task<T>;

class ScriptedStatsCore final : public StatsCore {
 public:
  QuarlStatus status() const override { return *status_.Value(); }
  runtime::BehaviorSubject<QuarlStatus>& statusStream() override { return status_; }
  runtime::BehaviorSubject<kivo::grpcservice::HandlerBeingUsed>& handlerBeingUsedStream() override {
    return in_use;
  }
  Task<quarl::Result<StatsStream>> outboundStatsStream(uint32_t interval) override {
    // Recorded before the failure check, so a refused open also leaves its period in the list.
    intervals.push_back(interval);
    if (fail_open) co_return quarl::Err(quarl::errors::New("not connected"));
    auto [stream, link] = Stream::Scripted();
    links.push_back(link);
    co_return std::move(stream);
  }
  Task<quarl::Result<std::map<std::string, std::vector<std::string>>>> selectedHandlers() override {
    co_return selected;
  }
  Task<quarl::Result<std::vector<std::string>>> outboundHandlers() override { co_return tags; }
  Task<std::string> getHandlerName(std::string tag) override {
    auto it = names.find(tag);
    // A tag without a scripted name is answered with the tag itself.
    co_return it == names.end() ? tag : it->second;
  }
  Task<quarl::Result<std::optional<database::OutboundHandler>>> getHandlerById(
      int64_t id) override {
    looked_up.push_back(id);
    auto it = rows.find(id);
    // A missing row is a successful result holding an empty optional, not an error.
    if (it == rows.end()) co_return std::optional<database::OutboundHandler>();
    co_return it->second;
  }

  void Set(QuarlStatus s) { status_.Add(s); }
  // Only the newest link is asked; links of earlier streams stay in the list after a restart.
  bool Reading() const { return !links.empty() && links.back()->stream != nullptr; }
  void Push(const StatsResponse& m) { Stream::Push(*links.back(), m); }
  // Fills three places at once: the row, its name and the id as an outbound tag, so that a sample
  // for this id is active straight away. Tests that want other tags overwrite the list afterwards.
  void AddRow(int64_t id, std::string name, std::string server_ip, std::string address = "") {
    database::OutboundHandler row;
    row.id = id;
    row.serverIp = std::move(server_ip);
    row.config.mutable_outbound()->set_tag(name);
    row.config.mutable_outbound()->set_address(std::move(address));
    rows[id] = row;
    tags.push_back(std::to_string(id));
    names[std::to_string(id)] = std::move(name);
  }

  std::vector<uint32_t> intervals;
  bool fail_open = false;
  std::vector<std::shared_ptr<Stream::Link>> links;
  std::map<std::string, std::vector<std::string>> selected;
  std::vector<std::string> tags;
  std::map<std::string, std::string> names;
  std::map<int64_t, database::OutboundHandler> rows;
  std::vector<int64_t> looked_up;
  runtime::BehaviorSubject<kivo::grpcservice::HandlerBeingUsed> in_use;

 private:
  // Starting with a value is what allows status() to dereference it before any Set().
  runtime::BehaviorSubject<QuarlStatus> status_{QuarlStatus::disconnected};
};

}  // namespace corvane::home::testing
