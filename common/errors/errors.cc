/*
 * Builds immutable error nodes and searches the trees they form. The makers fill a fresh Impl and
 * pass it to Access::Make, after which it is reachable only as const, so copies of an Error share
 * it by pointer. Is, AsRaw, ClassOf and Kind::Of test a node first, then its joined siblings, then
 * its single cause; Cause follows the single cause alone.
 */
#include "common/errors/errors.h"

namespace quarl {

struct Error::Impl {
  std::string text;
  // The makers below set either this or `joined`, not both.
  std::shared_ptr<const Impl> cause;
  std::vector<Error> joined;  // siblings of a join, or several wrapped causes
  const errors::Kind* kind = nullptr;
  std::type_index payload_type = typeid(void);
  std::shared_ptr<const void> payload;
  errors::Class cls = errors::Class::kNone;
};

namespace errors::detail {
struct Access {
  using Impl = Error::Impl;
  static const std::shared_ptr<const Impl>& Of(const Error& e) { return e.impl_; }
  static Error Make(std::shared_ptr<const Impl> impl) { return Error(std::move(impl)); }
};
}  // namespace errors::detail

namespace {
using Access = errors::detail::Access;
using Impl = Access::Impl;

// Message and Joined return references, so the no-error case needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

const std::string& Error::Message() const noexcept { return impl_ ? impl_->text : kEmpty; }

Error Error::Unwrap() const noexcept { return impl_ ? Error(impl_->cause) : Error(); }

const std::vector<Error>& Error::Joined() const noexcept {
  return impl_ ? impl_->joined : kNoErrors;
}

const errors::Kind* Error::GetKind() const noexcept { return impl_ ? impl_->kind : nullptr; }

namespace errors {

const Kind ReadError{"ReadError"};
const Kind WriteError{"WriteError"};
const Kind LeftToRightError{"LeftToRightError"};
const Kind RightToLeftError{"RightToLeftError"};

const Error& Eof() {
  // Made once on first use, so later calls return the same identity and Is can match it.
  static const Error eof = New("EOF");
  return eof;
}

Error Kind::Wrap(Error cause, std::string_view prefix) const {
  auto impl = std::make_shared<Impl>();
  impl->text.reserve(prefix.size() + cause.Message().size());
  impl->text.append(prefix).append(cause.Message());
  impl->cause = Access::Of(cause);
  // The kind is kept and compared by address, so the Kind object must outlive the errors it makes.
  impl->kind = this;
  return Access::Make(std::move(impl));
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
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Access::Make(std::move(impl));
}

Error New(Class c, std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cls = c;
  return Access::Make(std::move(impl));
}

namespace detail {
Error MakeTyped(std::string text, Error cause, std::type_index type,
                std::shared_ptr<const void> payload, Class c) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = Access::Of(cause);
  impl->payload_type = type;
  impl->payload = std::move(payload);
  impl->cls = c;
  return Access::Make(std::move(impl));
}

Error MakeWrapped(std::string text, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  // A lone cause stays reachable through Unwrap and Cause. Two or more go to `joined`, where
  // Unwrap gives no error but Is and As still find them; with none, this is a plain error.
  if (causes.size() == 1) {
    impl->cause = Access::Of(causes.front());
  } else {
    impl->joined = std::move(causes);
  }
  return Access::Make(std::move(impl));
}
}  // namespace detail

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  kept.reserve(errs.size());
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  // A single survivor still gets a new node around it: Join(Error(), a) has the text of a, but is
  // not equal to it and does not unwrap to it.
  if (kept.empty()) return {};
  auto impl = std::make_shared<Impl>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) impl->text += '\n';
    impl->text += kept[i].Message();
  }
  impl->joined = std::move(kept);
  return Access::Make(std::move(impl));
}

Error Base(std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(message);
  if (cause) {
    impl->text += '\n';
    impl->text += cause.Message();
    impl->cause = Access::Of(cause);
  }
  return Access::Make(std::move(impl));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  // Chains are short; recursion depth follows the wrapping depth.
  if (err == target) return true;
  // The null test keeps two errors without a kind from matching each other.
  if (target.GetKind() != nullptr && err.GetKind() == target.GetKind()) return true;
  for (const Error& j : err.Joined()) {
    if (Is(j, target)) return true;
  }
  return Is(err.Unwrap(), target);
}

const void* AsRaw(const Error& err, std::type_index type) {
  if (!err) return nullptr;
  const Impl& impl = *Access::Of(err);
  // The type must match exactly; a base class of the payload is not found. The pointer is valid
  // only while some Error still holds this node.
  if (impl.payload && impl.payload_type == type) return impl.payload.get();
  for (const Error& j : err.Joined()) {
    if (const void* p = AsRaw(j, type)) return p;
  }
  return AsRaw(err.Unwrap(), type);
}

Class ClassOf(const Error& err) {
  if (!err) return Class::kNone;
  const Impl& impl = *Access::Of(err);
  // The outermost class wins, so a wrapper that sets its own hides the one of its cause.
  if (impl.cls != Class::kNone) return impl.cls;
  for (const Error& j : err.Joined()) {
    if (Class c = ClassOf(j); c != Class::kNone) return c;
  }
  return ClassOf(err.Unwrap());
}

Error Cause(const Error& err) {
  Error cur = err;
  while (Error next = cur.Unwrap()) cur = next;
  return cur;
}

}  // namespace errors
}  // namespace quarl
