#pragma once

// The small dependency-injection builder that assembles a core instance.
//
// A step that needs objects which may not exist yet registers a callback whose parameters
// (`std::shared_ptr<T>` each) name what it needs; the callback runs as soon as objects of all those
// types have been offered:
//
//   b.RequireFeature([&](std::shared_ptr<Dispatcher> d, std::shared_ptr<i::Router> r) -> Error {
//     ...
//   });
//   b.AddFeature<RouterWrapper, i::Router>(router);   // offered as itself and as i::Router
//
// An object is found first by its own type, then as any of the interfaces it was offered as, the
// first offered winning.

#include "common/errors/errors.h"
#include "common/lifecycle.h"

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace quarl::task {
class CoreContext;
}  // namespace quarl::task

namespace quarl::buildclient {

namespace detail {

template <class T>
struct SharedPtrArg : std::false_type {};
template <class T>
struct SharedPtrArg<std::shared_ptr<T>> : std::true_type {
  using element = T;
};

template <class F>
struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};

}  // namespace detail

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Offers `obj` as a feature: found as `T` and as each of `As` (bases of T). Runs, in their order
  // of registration, every pending resolution that it completes and returns the first error of
  // those runs; the ready resolutions after a failed one are dropped.
  template <class T, class... As>
  Error AddFeature(std::shared_ptr<T> obj) {
    static_assert((std::is_base_of_v<As, T> && ...), "a feature is offered only as its bases");
    Feature f;
    f.type = typeid(T);
    f.views.emplace_back(typeid(T), std::static_pointer_cast<void>(obj));
    (f.views.emplace_back(typeid(As),
                          std::static_pointer_cast<void>(std::static_pointer_cast<As>(obj))),
     ...);
    return Offer(std::move(f));
  }

  // The feature that meets `T`, or none.
  template <class T>
  std::shared_ptr<T> GetFeature() const {
    return std::static_pointer_cast<T>(Lookup(typeid(T)));
  }

  // Runs `fn` as soon as every parameter type has a feature (at once when they all have); its
  // outcome is returned by whichever call runs it. A resolution that never runs fails the build.
  template <class Fn>
  Error RequireFeature(Fn fn) {
    return RequireFeatureCommon(std::move(fn), true);
  }
  // The same, but a resolution that never runs is dropped silently.
  template <class Fn>
  Error RequireOptionalFeatures(Fn fn) {
    return RequireFeatureCommon(std::move(fn), false);
  }

  // True when no required resolution is pending; the pending optional ones are then dropped.
  bool Resolved();

  // For every pending required resolution, the names of its dependency types that have no feature,
  // in order.
  struct Missing {
    std::string callback;
    std::vector<std::string> types;
  };
  std::vector<Missing> MissingFeatures() const;

  // The core the instance runs on; the steps hand its loops to what they build.
  void SetCore(task::CoreContext& core) { core_ = &core; }
  task::CoreContext& Core() const { return *core_; }

  // Appends an object to the components that the instance starts and closes in this order. A step
  // adds its object before it offers it, so an object precedes what its resolutions create.
  void AddComponent(common::Member obj);
  const std::vector<common::Member>& Components() const { return components_; }
  std::vector<common::Member> TakeComponents() { return std::move(components_); }

 private:
  struct Feature {
    std::type_index type = typeid(void);
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> views;
  };
  struct Resolution {
    std::vector<std::type_index> deps;
    // Named only when a resolution is missing: demangling every name costs each start.
    std::vector<const std::type_info*> dep_types;
    const std::type_info* fn_type = nullptr;
    std::function<Error()> run;
    bool must = true;
  };

  template <class Fn>
  Error RequireFeatureCommon(Fn fn, bool must) {
    using Traits = detail::CallableTraits<Fn>;
    using Args = typename Traits::args;
    using R = typename Traits::result;
    static_assert(std::is_same_v<R, void> || std::is_same_v<R, Error>,
                  "a resolution returns nothing or an Error");
    Resolution r;
    r.must = must;
    r.fn_type = &typeid(Fn);
    AddDeps(r, static_cast<Args*>(nullptr));
    r.run = [this, fn = std::move(fn)]() mutable -> Error {
      return Call<R>(fn, static_cast<Args*>(nullptr));
    };
    return Register(std::move(r));
  }

  template <class... A>
  static void AddDeps(Resolution& r, std::tuple<A...>*) {
    static_assert((detail::SharedPtrArg<A>::value && ...),
                  "every parameter of a resolution is a std::shared_ptr of a feature type");
    (r.deps.emplace_back(typeid(typename detail::SharedPtrArg<A>::element)), ...);
    (r.dep_types.push_back(&typeid(typename detail::SharedPtrArg<A>::element)), ...);
  }

  template <class R, class Fn, class... A>
  Error Call(Fn& fn, std::tuple<A...>*) {
    if constexpr (std::is_void_v<R>) {
      fn(GetFeature<typename detail::SharedPtrArg<A>::element>()...);
      return {};
    } else {
      return fn(GetFeature<typename detail::SharedPtrArg<A>::element>()...);
    }
  }

  static std::string TypeName(const std::type_info& t);
  Error Offer(Feature f);
  Error Register(Resolution r);
  std::shared_ptr<void> Lookup(std::type_index t) const;
  bool Has(std::type_index t) const;

  mutable std::mutex r_lock_;
  std::vector<Resolution> resolutions_;
  mutable std::shared_mutex f_lock_;
  std::vector<Feature> features_;
  std::vector<common::Member> components_;
  task::CoreContext* core_ = nullptr;
};

}  // namespace quarl::buildclient
