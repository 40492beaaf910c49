/*
 * Checks program running and network namespaces against the real kernel: exit codes and merged
 * output, traffic over a veth pair, teardown, removal of leftovers, and refusal to run code in a
 * deleted namespace. The namespace tests skip themselves where namespaces cannot be made. State is
 * verified from outside the objects, by asking `ip` for the namespace list and the kernel for
 * interface names, so a wrong answer from Netns itself would show.
 */
#include "common/testutil/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace quarl::testutil {
namespace {

TEST(RunProgramTest, ExitCodesAndOutput) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int exit_code;
    std::string output;  // a part the output must contain
  };
  const Case cases[] = {
      {"/bin/true", {}, 0, ""},
      {"/bin/false", {}, 1, ""},
      {"/bin/echo", {"a b", "$HOME;x"}, 0, "a b $HOME;x\n"},  // no shell: nothing expands
      {"/bin/ls", {"/nonexistent-dir-of-a-test"}, 2, "nonexistent-dir-of-a-test"},  // stderr too
      {"bin/true", {}, -1, "not an absolute path"},
      {"/nonexistent/program", {}, 127, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CommandResult r = RunProgram(c.path, c.args);
    // posix_spawn may report a missing program itself or through the child's exit code 127.
    if (c.exit_code == 127 && r.exit_code == -1) continue;
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  }
}

bool NamespaceListed(const std::string& name) {
  // The character after the name keeps a shorter name from matching the start of a longer one:
  // "nicwire-50-1" is not found in "nicwire-50-12". A space follows when `ip` adds an id to the
  // line, a newline when it does not.
  CommandResult r = RunProgram("/usr/sbin/ip", {"netns", "list"});
  return r.output.find(name + " ") != std::string::npos ||
         r.output.find(name + "\n") != std::string::npos;
}

// The lookup uses the calling thread's namespace, so this answers for the host only on a thread
// that has not entered another one.
bool HostHasLink(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

// A UDP datagram from one namespace to the other over a veth pair proves that the links, the
// IPv6 address (usable at once: no duplicate address detection) and the threads that entered the
// namespaces fit together.
TEST(NetnsTest, DatagramCrossesVethBetweenNamespaces) {
  KIVO_SKIP_WITHOUT_NETNS();
  auto a = Netns::Create("nicwire");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = Netns::Create("nicwire");
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(AddVeth(a->get(), "nwa0", b->get(), "nwb0"));
  ASSERT_TRUE((*a)->AddAddress("nwa0", "fd42:1::1/64"));
  ASSERT_TRUE((*b)->AddAddress("nwb0", "fd42:1::2/64"));
  ASSERT_TRUE((*a)->AddAddress("nwa0", "10.42.0.1/24"));
  EXPECT_FALSE(HostHasLink("nwa0"));
  EXPECT_FALSE(HostHasLink("nwb0"));

  CommandResult shown = (*b)->Exec({"/usr/sbin/ip", "-6", "addr", "show", "dev", "nwb0"});
  EXPECT_EQ(shown.exit_code, 0);
  size_t at = shown.output.find("fd42:1::2/64");
  ASSERT_NE(at, std::string::npos) << shown.output;
  // Only the rest of this address's own line is examined, because the link's automatic link-local
  // address is listed too and may still be tentative.
  std::string line = shown.output.substr(at, shown.output.find('\n', at) - at);
  EXPECT_EQ(line.find("tentative"), std::string::npos) << line;

  // A socket stays in the namespace it was created in, and descriptors are shared by the whole
  // process, so the test thread can go on reading from `rx` after the thread that opened it has
  // ended.
  int rx = -1;
  ASSERT_TRUE((*b)->Run([&] {
    rx = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(40404);
    inet_pton(AF_INET6, "fd42:1::2", &sa.sin6_addr);
    if (bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(rx);
      rx = -1;
    }
  }));
  ASSERT_GE(rx, 0) << "bind in the peer namespace";
  ssize_t sent = -1;
  ASSERT_TRUE((*a)->Run([&] {
    int tx = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(40404);
    inet_pton(AF_INET6, "fd42:1::2", &sa.sin6_addr);
    sent = sendto(tx, "hi", 2, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(tx);
  }));
  EXPECT_EQ(sent, 2);
  // The bounded wait turns a lost datagram into a failure after 5 seconds; recvfrom alone would
  // block forever.
  pollfd p{rx, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[8];
  sockaddr_in6 from{};
  socklen_t from_len = sizeof from;
  EXPECT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 2);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
  EXPECT_STREQ(text, "fd42:1::1");
  close(rx);
}

TEST(NetnsTest, TeardownRemovesNamespaceAndHostLink) {
  KIVO_SKIP_WITHOUT_NETNS();
  // Declared outside the block because the name is still needed after the Netns is destroyed at
  // its end.
  std::string name;
  // The host end lives in the host's namespace, shared with every other test run on the machine.
  const std::string host_link = "nwh" + std::to_string(getpid());
  {
    auto a = Netns::Create("nicwire");
    ASSERT_TRUE(a) << a.error().Message();
    name = (*a)->Name();
    ASSERT_TRUE(AddVeth(nullptr, host_link, a->get(), "nwin0"));
    EXPECT_TRUE(HostHasLink(host_link));
    EXPECT_TRUE(NamespaceListed(name));
    ASSERT_TRUE((*a)->ReplaceRoute({"default", "dev", "nwin0"}));
    // A failing command reports its command line and the program's words.
    auto bad = (*a)->Ip({"link", "set", "dev", "no-such-link", "up"});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("no-such-link"), std::string::npos);
  }
  EXPECT_FALSE(NamespaceListed(name));
  EXPECT_FALSE(HostHasLink(host_link));
}

TEST(NetnsTest, CreateRemovesLeftoversOfDeadRunsOnly) {
  KIVO_SKIP_WITHOUT_NETNS();
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Reaping frees the process id; until then the ended child would remain as a zombie and its id
  // would still exist.
  waitpid(child, nullptr, 0);
  const std::string dead = "nwstale-" + std::to_string(child) + "-0";
  const std::string live = "nwstale-1-" + std::to_string(getpid());  // init never ends
  // Shares the leading "nwstale-" and a dead process id, but "x" stands where the id belongs, so
  // matching on the start of the name alone would wrongly remove it.
  const std::string foreign = "nwstale-x-" + std::to_string(child);
  for (const auto& n : {dead, live, foreign}) {
    ASSERT_EQ(RunProgram("/usr/sbin/ip", {"netns", "add", n}).exit_code, 0) << n;
  }
  auto ns = Netns::Create("nwstale");
  ASSERT_TRUE(ns) << ns.error().Message();
  EXPECT_FALSE(NamespaceListed(dead));
  EXPECT_TRUE(NamespaceListed(live));
  EXPECT_TRUE(NamespaceListed(foreign));
  // `dead` is normally gone by now, so its deletion fails and the results are ignored.
  for (const auto& n : {dead, live, foreign}) RunProgram("/usr/sbin/ip", {"netns", "del", n});
}

TEST(NetnsTest, StartThreadFailsForADeletedNamespace) {
  KIVO_SKIP_WITHOUT_NETNS();
  auto a = Netns::Create("nicwire");
  ASSERT_TRUE(a) << a.error().Message();
  // Deleted behind the object's back: `a` still holds the name, but nothing is left for a thread
  // to enter.
  ASSERT_EQ(RunProgram("/usr/sbin/ip", {"netns", "del", (*a)->Name()}).exit_code, 0);
  bool ran = false;
  auto r = (*a)->Run([&] { ran = true; });
  EXPECT_FALSE(r);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quarl::testutil
