#pragma once

// One SSH connection to a user's own server, through which the API deploys, configures and
// watches it: commands with or without sudo, files over SFTP, the firewall, BBR and system facts.
//
// Every operation of `Client` blocks on the network (libssh is a blocking library), so none of it
// runs on the core's loops: a caller on a loop awaits `Client::Do` (or `Dial`), which runs the
// work on the blocking pool of its core and resumes the caller on its own executor. The blocking
// calls refuse to run on a loop thread.
//
// Ownership: `Dial` hands out the one `std::shared_ptr<Client>`; whoever holds it shares it with
// any number of concurrent callers and closes it with `Close` after the last of them. Each command
// runs in an SSH channel of its own on the one connection; the connection is driven by one thread
// at a time (libssh's sessions are not thread-safe), each channel's wait letting the others go.
//
// Values put into command texts (paths, names, URLs, lines) always go through `Quote`; the sudo
// password only ever travels on the standard input of "sudo -S".

#include "common/errors/errors.h"
#include "common/task/task.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct ssh_session_struct;
struct sftp_session_struct;

namespace quarl::sshhelper {

// Process defaults of the connections.
struct Settings {
  // The bound on connecting (TCP, key exchange and authentication) when a DialConfig leaves its
  // own at zero.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(15);
};
Settings DefaultSettings();

struct DialConfig {
  // "host:port"; an IPv6 host in square brackets.
  std::string addr;
  std::string user;
  // The login password when no private key is given; always the sudo password.
  std::string password;
  // A private key in PEM or OpenSSH form; when set, only public-key authentication is offered.
  std::string private_key;
  std::string private_key_passphrase;
  // The server's public key to pin (SSH wire form, a known-hosts line or a PEM block); absent: the
  // presented key is accepted and recorded.
  std::optional<std::string> host_key;
  // Zero: the settings' connect_timeout.
  std::chrono::nanoseconds timeout{0};
};

// What a command printed beside how it ended: callers put the output into their own messages
// also when it failed.
struct CommandOutput {
  std::string output;
  Error err;
};

struct StdStreams {
  std::string out;
  std::string err;
};

// A front end of the server's firewall: "ufw", "firewalld", "iptables", "nftables" or "unknown".
using FirewallType = std::string;

struct ServiceStatus {
  bool running = false;
  // Seconds since 1970 with the line end, as printed; empty when not known.
  std::string start_at;
  // MiB; 0 when not known.
  float memory = 0;
};

struct OsArch {
  std::string kernel;
  std::string machine;
};

class Client;

struct Dialed {
  std::shared_ptr<Client> client;
  // The SSH wire encoding of the key the server presented; empty when a key was pinned.
  std::string host_key;
};

// Connects, authenticates and learns whether the login is root or may sudo without a password.
// Errors: "failed to parse private key: %w", "failed to parse public key: %w", "failed to ssh.Dial:
// %w" (TCP, key exchange, host key or authentication).
Result<Dialed> DialBlocking(const DialConfig& config, const Settings& settings = DefaultSettings());
// The same on the blocking pool of the caller's core.
boost::asio::awaitable<Result<Dialed>> Dial(DialConfig config,
                                            Settings settings = DefaultSettings());

// The SSH wire encoding of the host key that the server at "host:port" presents, learnt by the key
// exchange alone: the connection is dropped before any authentication, so no credential reaches
// a server whose key the user has not confirmed yet. Zero `timeout`: the settings' bound.
// Errors: "failed to ssh.Dial: %w".
Result<std::string> FetchHostKeyBlocking(std::string_view addr, std::chrono::nanoseconds timeout,
                                         const Settings& settings = DefaultSettings());
boost::asio::awaitable<Result<std::string>> FetchHostKey(std::string addr,
                                                         std::chrono::nanoseconds timeout,
                                                         Settings settings = DefaultSettings());

// The SSH wire encoding of a public key given as wire bytes, a known-hosts (or authorized-keys)
// line, or the first PEM block of the text; else "failed to parse public key in any known format".
Result<std::string> ParsePublicKeyFromAny(std::string_view bytes);

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs `fn(*this)` on the blocking pool of the caller's core and gives back its result; the
  // client stays alive until it returns.
  template <class Fn>
  boost::asio::awaitable<std::invoke_result_t<Fn&, Client&>> Do(Fn fn) {
    auto job = [self = shared_from_this(), f = std::move(fn)]() mutable { return f(*self); };
    co_return co_await task::RunBlocking(std::move(job));
  }

  bool Root() const { return root_; }
  bool PasswordlessSudo() const { return passwordless_sudo_; }
  // The sudo wrapper's text for `command` (the password never stands in it).
  std::string GetSudoCmd(std::string_view command) const;

  // Commands. "failed to create session: %w" when no channel opens; Run returns the command's own
  // error ("Process exited with status N"); Output and CombinedOutput wrap it as "failed to run
  // command: %w" beside what was printed.
  Error Run(std::string_view command, bool sudo);
  CommandOutput Output(std::string_view command, bool sudo);
  CommandOutput CombinedOutput(std::string_view command, bool sudo);
  // The whole text under root rights: unchanged for root, else "sh -c" with the text as one word
  // under the sudo wrapper.
  Error ShRun(std::string_view command);
  Result<StdStreams> StdOutAndStdErr(std::string_view command, bool sudo);
  // Never fail: a failed probe answers false.
  bool IsRoot();
  bool HasPasswordlessSudo();
  bool CommandExists(std::string_view name, bool sudo);
  // Closes the SFTP client (when made) and the connection; joins the connection's failure and the
  // SFTP client's. Every later operation fails with "ssh: connection closed".
  Error Close();

  // Files.
  Result<bool> FileExisted(std::string_view path);
  Result<bool> DirExist(std::string_view path);
  Result<bool> PathExisted(std::string_view name);
  Error CreateDir(std::string_view path, bool sudo);
  Error AppendToFile(std::string_view path, std::string_view line, bool sudo);
  // `mode` 0: the new file keeps 0600; otherwise its permission bits become `mode`.
  Error CopyFileToRemoteSftp(const std::string& local, std::string_view remote, uint32_t mode);
  Error CopyContentToRemote(std::istream& content, std::string_view remote, uint32_t mode);
  // Through a private folder of `mktemp -d` and a sudo "mv"; the folder goes on every path. The
  // mode travels with the file.
  Error CopyFileToRemoteSftpSudo(const std::string& local, std::string_view remote, uint32_t mode);
  Error CopyContentToRemoteSudo(std::istream& content, std::string_view remote, uint32_t mode);
  // Local files are written 0600, never through a symbolic link at the last component.
  Error DownloadRemoteFileToLocal(std::string_view remote, const std::string& local);
  Error DownloadRemoteFileToLocalSudo(std::string_view remote, const std::string& local);
  Result<std::string> DownloadRemoteFileToMemory(std::string_view remote);
  Result<std::string> DownloadRemoteFileToMemorySudo(std::string_view remote);
  Error DownloadUrl(std::string_view url, std::string_view remote);

  // Firewall, BBR and system facts.
  Result<FirewallType> DetectFirewall();
  Error OpenPort(uint32_t port, std::string_view proto);
  Error ClosePort(uint32_t port, std::string_view proto);
  Error DeletePortRule(uint32_t port, std::string_view proto);
  Error OpenPorts(const std::vector<uint32_t>& ports, std::string_view proto);
  Error ClosePorts(const std::vector<uint32_t>& ports, std::string_view proto);
  Error DeletePortRules(const std::vector<uint32_t>& ports, std::string_view proto);
  Error DisableFirewall();
  Error AllowAllInbound();
  Result<std::string> GetFirewallStatus();
  Error EnableBbr();
  CommandOutput GetServerOS();
  Result<OsArch> GetOSArch();
  CommandOutput PackageManager();
  Result<ServiceStatus> GetServiceStatus(std::string_view service);
  Error Shutdown();
  Error Suspend();
  Error Reboot();

 private:
  friend Result<Dialed> DialBlocking(const DialConfig&, const Settings&);
  friend boost::asio::awaitable<Result<Dialed>> Dial(DialConfig, Settings);
  Client(ssh_session_struct* session, std::string password);

  struct Outcome {
    Error open_error;  // no channel could be opened
    Error run_error;   // the command failed or exited non-zero
    std::string out;
    std::string err;
    std::string combined;  // both streams in the order they came
  };
  // Runs one command in a channel of its own; `input` follows the sudo password on its standard
  // input, which then ends.
  Outcome Execute(std::string_view command, bool sudo, std::string_view input = {});
  Result<sftp_session_struct*> GetSftpClient();
  Error MakeRemoteDirs(sftp_session_struct* sftp, std::string_view dir);
  Error WriteRemote(sftp_session_struct* sftp, std::istream& in, std::string_view remote,
                    uint32_t mode);
  Result<std::string> MakePrivateDir();
  void RemovePrivateDir(const std::string& dir);
  bool IptablesInputHasPortRule(std::string_view program, uint32_t port, std::string_view proto);
  Error FlushIptablesInputPermissive();
  std::string NftInputChainName();
  Error EachPort(const std::vector<uint32_t>& ports, std::string_view proto, const char* what,
                 Error (Client::*op)(uint32_t, std::string_view));

  // Drives the connection: every libssh call on the session and its SFTP client holds it.
  std::mutex io_;
  ssh_session_struct* session_;  // guarded by io_
  bool closed_ = false;          // guarded by io_
  const std::string password_;
  // Written once by Dial before the client is handed out.
  bool root_ = false;
  // The blocking pool of the core that dialled, where the goodbye goes when the last holder lets
  // go on one of that core's loops; none when dialled off the core's loops.
  std::optional<task::Executor> blocking_;
  bool passwordless_sudo_ = false;
  // Guards the creation of the SFTP client and Close.
  std::mutex mu_;
  sftp_session_struct* sftp_ = nullptr;  // guarded by mu_ (and io_ for its use)
};

}  // namespace quarl::sshhelper
