#pragma once

// What every protocol sniffer answers: a result (`SniffResult`), or one of two shared sentinel
// errors, compared by identity, or any other error, which means the data is not of its protocol.
// A sniffer is a pure function of the bytes read so far from the start of a session (for UDP, the
// payloads of the packets read so far, one after another); it keeps nothing between calls and
// never reads past the bytes it is given.

#include <string>

#include "common/errors/errors.h"

namespace quarl::protocol {

// "not enough information for making a decision": too little data to tell; ask again with more.
const Error& ErrNoClue();
// "protocol matches, but need more data to complete sniffing": the data is of this protocol, but
// the domain is not complete yet.
const Error& ErrProtoNeedMoreData();

class SniffResult {
 public:
  virtual ~SniffResult() = default;
  virtual std::string Protocol() const = 0;
  // The domain the session addresses; may be empty.
  virtual std::string Domain() const = 0;
};

}  // namespace quarl::protocol
