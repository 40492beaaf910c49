#pragma once

// Network namespaces for tests that need a real kernel network: routes, links, addresses and
// sockets that the host never sees. A test builds its topology from Netns objects (each owns one
// namespace and deletes it, and every link it made, when it goes, also when the test fails or
// throws), links them with veth pairs, and then either runs programs inside a namespace or runs its
// own code there on a thread that entered it.
//
//   KIVO_SKIP_WITHOUT_NETNS();                          // GTEST_SKIP with the reason
//   auto a = testutil::Netns::Create("mytest");        // Result<std::unique_ptr<Netns>>
//   auto b = testutil::Netns::Create("mytest");
//   testutil::AddVeth(a->get(), "up0", b->get(), "peer0");
//   (*a)->AddAddress("up0", "10.1.0.1/24");
//   (*a)->Run([&] { /* sockets opened here live in namespace a */ });
//
// Everything runs programs by absolute path with an argument vector; nothing goes through a shell.
// Namespace names are "<prefix>-<pid>-<n>", so that a run that was killed before it could clean up
// is recognised (its process is gone) and its namespaces removed by the next Create with the same
// prefix; namespaces of live processes and of other prefixes are never touched.
//
// A thread that entered a namespace sees its links, addresses and routes through sockets and
// netlink, but /proc/net (a link to /proc/self/net) still shows the main thread's namespace: code
// run there reads /proc/thread-self/net instead.

#include "common/errors/errors.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarl::testutil {

// The end of a program run: its exit code (the signal number plus 128 when a signal ended it, -1
// when it could not be started) and what it wrote to standard output and standard error, merged.
struct CommandResult {
  int exit_code = -1;
  std::string output;
};

// Runs the program at the absolute path `path` with `args` (argv[1..]) and waits for it.
CommandResult RunProgram(const std::string& path, const std::vector<std::string>& args);

// Empty when this process can create network namespaces, else why not (not root, no `ip`, or the
// kernel refused a trial namespace). The check is made once per process.
std::string NetnsUnavailable();

// In a test body: skips the test, saying why, when namespaces cannot be made here.
#define KIVO_SKIP_WITHOUT_NETNS()                                           \
  do {                                                                      \
    if (std::string kivo_netns_why = ::quarl::testutil::NetnsUnavailable(); \
        !kivo_netns_why.empty())                                            \
      GTEST_SKIP() << "network namespaces unavailable: " << kivo_netns_why; \
  } while (0)

class Netns {
 public:
  // Creates a namespace named "<prefix>-<pid>-<n>" with its loopback up. `prefix` is the caller's
  // (a test's name or branch), kept short: interface names elsewhere are limited to 15 bytes but
  // namespace names are not.
  static Result<std::unique_ptr<Netns>> Create(const std::string& prefix);

  // Deletes the namespace (which takes every link inside it, and the host ends of veth pairs into
  // it, with it) and the host-side links recorded by AddVeth.
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& Name() const { return name_; }

  // `ip -n NAME args...`; fails with the command line and its output when it exits non-zero.
  Result<void> Ip(const std::vector<std::string>& args) const;
  // Sets the link up.
  Result<void> LinkUp(const std::string& dev) const;
  // Adds `prefix` ("10.0.0.1/24", "fd00::1/64") to the link; IPv6 addresses are added without
  // duplicate address detection so that they can be bound at once.
  Result<void> AddAddress(const std::string& dev, const std::string& prefix) const;
  // `ip -n NAME route replace args...` ({"default", "dev", "up0"}).
  Result<void> ReplaceRoute(const std::vector<std::string>& args) const;

  // `ip netns exec NAME argv...`: runs a program (argv[0] an absolute path) inside the namespace.
  CommandResult Exec(const std::vector<std::string>& argv) const;

  // Starts a thread that enters the namespace and then runs `fn`; the caller joins it. Whatever
  // the thread opens (sockets, netlink, interface lookups) belongs to the namespace. Fails, without
  // running `fn`, when the thread cannot enter it.
  Result<std::thread> StartThread(std::function<void()> fn) const;
  // Runs `fn` on such a thread and waits for it to return.
  Result<void> Run(std::function<void()> fn) const;

 private:
  friend Result<void> AddVeth(Netns*, const std::string&, Netns*, const std::string&);
  explicit Netns(std::string name) : name_(std::move(name)) {}

  std::string name_;
  std::vector<std::string> host_links_;
};

// Creates a veth pair with the end `name_a` in `a` and `name_b` in `b`, and sets both ends up. A
// null namespace stands for the host's; a host end is then recorded in the other namespace, whose
// destruction removes it. At most one of the two may be null.
Result<void> AddVeth(Netns* a, const std::string& name_a, Netns* b, const std::string& name_b);

}  // namespace quarl::testutil
