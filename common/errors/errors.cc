#include "common/errors/errors.h"

namespace quarl {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoErrors;

const std::shared_ptr<const Error::Impl>& ImplOf(const Error& e) { return e.shared(); }
}  // namespace

const std::string& Error::Message() const noexcept { return impl_ ? impl_->text : kEmpty; }

const std::vector<Error>& Error::Joined() const noexcept {
  return impl_ ? impl_->joined : kNoErrors;
}

namespace errors {

const Kind ReadError{"ReadError"};
const Kind WriteError{"WriteError"};
const Kind LeftToRightError{"LeftToRightError"};
const Kind RightToLeftError{"RightToLeftError"};

const Error& Eof() {
  static const Error eof = New("EOF");
  return eof;
}

Error Kind::Wrap(Error cause) const {
  auto impl = std::make_shared<Error::Impl>();
  impl->text = cause.Message();
  impl->cause = ImplOf(cause);
  impl->kind = this;
  return Error(std::move(impl));
}

bool Kind::Of(const Error& err) const {
  if (!err) return false;
  if (err.GetKind() == this) return true;
  for (const Error& j : err.Joined()) {
    if (Of(j)) return true;
  }
  return Of(err.Unwrap());
}

Error New(std::string text) {
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

namespace detail {
Error MakeWrapped(std::string text, std::vector<Error> causes) {
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(text);
  if (causes.size() == 1) {
    impl->cause = ImplOf(causes.front());
  } else {
    impl->joined = std::move(causes);
  }
  return Error(std::move(impl));
}
}  // namespace detail

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  kept.reserve(errs.size());
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  auto impl = std::make_shared<Error::Impl>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) impl->text += '\n';
    impl->text += kept[i].Message();
  }
  impl->joined = std::move(kept);
  return Error(std::move(impl));
}

Error Base(std::string message, Error cause) {
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(message);
  if (cause) {
    impl->text += '\n';
    impl->text += cause.Message();
    impl->cause = ImplOf(cause);
  }
  return Error(std::move(impl));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  // Chains are short; recursion depth follows the wrapping depth.
  if (err == target) return true;
  if (target.GetKind() != nullptr && err.GetKind() == target.GetKind()) return true;
  for (const Error& j : err.Joined()) {
    if (Is(j, target)) return true;
  }
  return Is(err.Unwrap(), target);
}

const void* AsRaw(const Error& err, std::type_index type) {
  if (!err) return nullptr;
  if (err.impl()->payload && err.impl()->payload_type == type) return err.impl()->payload.get();
  for (const Error& j : err.Joined()) {
    if (const void* p = AsRaw(j, type)) return p;
  }
  return AsRaw(err.Unwrap(), type);
}

Error Cause(const Error& err) {
  Error cur = err;
  while (Error next = cur.Unwrap()) cur = next;
  return cur;
}

}  // namespace errors
}  // namespace quarl
