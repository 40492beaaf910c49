#include "app/client/client.h"

#include "common/conntrack/conntrack.h"
#include "common/log/log.h"

namespace quarl::client {

Client::Client()
    : sessions(conntrack::Tracker::New()), components(std::make_shared<common::Components>()) {}

Client::~Client() {
  // A client dropped without Close (a failed build) still ends what it let in.
  if (sessions) sessions->CloseAll(std::chrono::milliseconds(0));
}

Error Client::Start() {
  std::vector<common::Member> all;
  all.reserve(inbounds.size() + 1);
  all.emplace_back(components);
  all.insert(all.end(), inbounds.begin(), inbounds.end());
  return common::StartAll(all);
}

Error Client::Close() {
  std::vector<common::Member> in(inbounds.begin(), inbounds.end());
  Error in_err = common::CloseAll(in);
  // No new session comes in now; those running end before the objects they use are closed.
  if (!sessions->CloseAll(kSessionsEndBound)) {
    log::Warn("sessions still running after close", log::F("sessions", sessions->Sessions()));
  }
  std::vector<common::Member> rest{components};
  Error err = common::CloseAll(rest);
  if (in_err) err = errors::Join(in_err, err);
  if (logger) logger->Close();
  return err;
}

}  // namespace quarl::client
