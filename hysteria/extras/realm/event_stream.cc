#include "hysteria/extras/realm/event_stream.h"

namespace quarl::realm {

void EventStreamParser::Feed(std::string_view bytes) {
  while (!failure_ && !bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view part = bytes.substr(0, lf);
    // One byte over the limit is the carriage return a line may end with; Line checks the rest.
    if (pending_.size() + part.size() > kEventLineLimit + 1) {
      failure_ = errors::New("realm event stream: line too long");
      pending_.clear();
      return;
    }
    if (lf == std::string_view::npos) {
      pending_.append(part);
      return;
    }
    bytes.remove_prefix(lf + 1);
    size_t length = pending_.size() + part.size();
    if (length > 0 && (part.empty() ? pending_.back() : part.back()) == '\r') --length;
    if (length > kEventLineLimit) {
      failure_ = errors::New("realm event stream: line too long");
      pending_.clear();
      return;
    }
    if (pending_.empty()) {
      Line(part);
    } else {
      pending_.append(part);
      std::string line = std::move(pending_);
      pending_.clear();
      Line(line);
    }
  }
}

void EventStreamParser::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    if (!name_.empty() || has_data_) {
      if (name_ == "punch") ready_.push_back(DecodeConnectResponse(data_));
    }
    name_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (line[0] == ':') return;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view field = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    name_ = std::string(value);
  }
}

std::optional<Result<PunchEvent>> EventStreamParser::Next() {
  if (!ready_.empty()) {
    auto r = std::move(ready_.front());
    ready_.pop_front();
    return r;
  }
  if (failure_ && !failure_delivered_) {
    failure_delivered_ = true;
    return Result<PunchEvent>(Err(failure_));
  }
  return std::nullopt;
}

}  // namespace quarl::realm
