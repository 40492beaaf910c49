/*
 * Runs commands on a managed server over one libssh session, with blocking calls that refuse to
 * run on a core loop. DialBlocking connects, checks the host key, logs in and learns whether the
 * login is root or has passwordless sudo; those answers decide how SudoWrap later builds commands.
 * Run, Output and their siblings go through Execute, which opens a channel per command. The
 * session is shared, so io_ guards it, and Execute lets it go while waiting so that several
 * commands can run at once. Close ends the connection; the destructor frees the session.
 */
#include "common/sshhelper/answers.h"
#include "common/sshhelper/commands.h"
#include "common/sshhelper/internal.h"
#include "common/sshhelper/sshhelper.h"

#include "common/log/log.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <poll.h>

#include <cstring>
#include <thread>

namespace quarl::sshhelper {
namespace {

// The longest a command's wait sleeps before it looks at its channel again.
constexpr int kPollSliceMs = 5;
// The bound of single protocol exchanges once connected (a channel opening, an SFTP request): a
// server that stops answering does not hold a caller forever.
constexpr long kExchangeTimeoutSeconds = 120;
// Keyboard-interactive rounds before giving up on a server that keeps asking.
constexpr int kMaxKbdintRounds = 8;

Error LibsshError(ssh_session s) {
  const char* text = ssh_get_error(s);
  return errors::New(text != nullptr && *text != '\0' ? text : "ssh: unknown error");
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    clean.push_back(c);
  }
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: 8 characters ending in "==" give n = 6, of which
  // 6 - 2 = 4 are data.
  size_t pad = 0;
  if (clean.back() == '=') ++pad;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock writes:
  // 4 bytes need 8 + 1, and the resize then drops the NUL.
  std::string out(((bytes.size() + 2) / 3) * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The SSH wire encoding of a public key (what libssh writes as Base64 in its one-line form).
std::string WireOf(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return {};
  auto wire = DecodeBase64(b64);
  ssh_string_free_char(b64);
  return wire.value_or(std::string());
}

// A public key from its wire form (a length-prefixed type name first), or null.
ssh_key KeyFromWire(std::string_view wire) {
  if (wire.size() < 4) return nullptr;
  const uint32_t len = (uint32_t(uint8_t(wire[0])) << 24) | (uint32_t(uint8_t(wire[1])) << 16) |
                       (uint32_t(uint8_t(wire[2])) << 8) | uint32_t(uint8_t(wire[3]));
  // This check also turns text away: "ssh-" read as a big-endian number is 0x7373682d, far above
  // 64. The subtraction cannot wrap, since the size is at least 4 here.
  if (len == 0 || len > 64 || len > wire.size() - 4) return nullptr;
  const std::string name(wire.substr(4, len));
  const ssh_keytypes_e type = ssh_key_type_from_name(name.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(EncodeBase64(wire).c_str(), type, &key) != SSH_OK) {
    return nullptr;
  }
  return key;
}

std::optional<std::string> WireFromKnownHostsLine(std::string_view text) {
  // One line: optional marker and host names, then the key type and its Base64.
  const size_t eol = text.find('\n');
  if (eol != std::string_view::npos) text = text.substr(0, eol);
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\r') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  // Any word but the last may be the type, so a bare "type base64 comment" line works as well as
  // one with host names in front. Written as w + 1 < size so that an empty list does not wrap
  // around.
  for (size_t w = 0; w + 1 < words.size(); ++w) {
    const ssh_keytypes_e type = ssh_key_type_from_name(words[w].c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) continue;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(words[w + 1].c_str(), type, &key) != SSH_OK) continue;
    std::string wire = WireOf(key);
    ssh_key_free(key);
    if (!wire.empty()) return wire;
  }
  return std::nullopt;
}

std::optional<std::string> WireFromPem(std::string_view text) {
  const size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t body = text.find('\n', begin);
  if (body == std::string_view::npos) return std::nullopt;
  const size_t end = text.find("-----END ", body);
  if (end == std::string_view::npos) return std::nullopt;
  auto wire = DecodeBase64(text.substr(body + 1, end - body - 1));
  if (!wire) return std::nullopt;
  // The label after BEGIN is not looked at; the body must decode to the SSH wire form. A DER body
  // starts with 0x30, which KeyFromWire reads as part of a huge length and refuses.
  ssh_key key = KeyFromWire(*wire);
  if (key == nullptr) return std::nullopt;
  std::string out = WireOf(key);
  ssh_key_free(key);
  return out;
}

void SetTimeout(ssh_session s, std::chrono::nanoseconds bound) {
  // libssh takes whole seconds and the remaining microseconds as two options: 1.5 s becomes 1 and
  // 500000.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
  long secs = static_cast<long>(us / 1000000);
  long usec = static_cast<long>(us % 1000000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// Tries one kind of credential: the private key if there is one, else the password, else "none".
// An empty Error means logged in. With a key the password is not tried for the login, though the
// client still keeps it for sudo.
Error Authenticate(ssh_session s, const DialConfig& config, ssh_key private_key) {
  std::vector<std::string> tried;
  if (private_key != nullptr) {
    tried.push_back("publickey");
    if (ssh_userauth_publickey(s, nullptr, private_key) == SSH_AUTH_SUCCESS) return {};
  } else if (!config.password.empty()) {
    tried.push_back("password");
    const int rc = ssh_userauth_password(s, nullptr, config.password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return LibsshError(s);
    // Some servers take passwords through keyboard-interactive alone, so a refused password is
    // offered that way too.
    tried.push_back("keyboard-interactive");
    int k = ssh_userauth_kbdint(s, nullptr, nullptr);
    for (int round = 0; k == SSH_AUTH_INFO && round < kMaxKbdintRounds; ++round) {
      // Every question of every challenge gets the password, whatever it asks.
      const int prompts = ssh_userauth_kbdint_getnprompts(s);
      for (int p = 0; p < prompts; ++p) {
        ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(p), config.password.c_str());
      }
      k = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    // If the server is still asking after kMaxKbdintRounds, k is SSH_AUTH_INFO, which matches
    // neither test and ends in the general error below.
    if (k == SSH_AUTH_SUCCESS) return {};
    if (k == SSH_AUTH_ERROR) return LibsshError(s);
  } else {
    tried.push_back("none");
    if (ssh_userauth_none(s, nullptr) == SSH_AUTH_SUCCESS) return {};
  }
  return errors::New(
      fmt::format("ssh: unable to authenticate, attempted methods [{}]", fmt::join(tried, " ")));
}

// Ends the session on an early return while dialling. It must not be copied, or the session would
// be freed twice.
struct SessionOwner {
  ssh_session s = nullptr;
  ~SessionOwner() {
    if (s != nullptr) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }
};

struct KeyOwner {
  ssh_key k = nullptr;
  ~KeyOwner() {
    if (k != nullptr) ssh_key_free(k);
  }
};

}  // namespace

Settings DefaultSettings() { return Settings{}; }

// Blocking on a loop's thread would hold up everything else that runs on it. Dial and FetchHostKey
// reach the blocking versions through task::RunBlocking instead.
Error RefuseOnLoop() {
  if (task::OnCoreThread()) return errors::New("ssh: blocking call on a core loop");
  return {};
}

Result<std::string> ParsePublicKeyFromAny(std::string_view bytes) {
  // The binary form goes first, then a one-line text, then PEM. The result is exported again
  // through WireOf, so a key given in any of these forms compares byte for byte with the one a
  // server presents.
  if (ssh_key key = KeyFromWire(bytes); key != nullptr) {
    std::string wire = WireOf(key);
    ssh_key_free(key);
    if (!wire.empty()) return wire;
  }
  if (auto wire = WireFromKnownHostsLine(bytes)) return *wire;
  if (auto wire = WireFromPem(bytes)) return *wire;
  return Err(errors::New("failed to parse public key in any known format"));
}

Result<Dialed> DialBlocking(const DialConfig& config, const Settings& settings) {
  if (Error e = RefuseOnLoop()) return Err(e);
  // Keys and address are parsed before the connect, so bad input fails without touching the
  // network.
  KeyOwner private_key;
  if (!config.private_key.empty()) {
    const char* pass =
        config.private_key_passphrase.empty() ? nullptr : config.private_key_passphrase.c_str();
    if (ssh_pki_import_privkey_base64(config.private_key.c_str(), pass, nullptr, nullptr,
                                      &private_key.k) != SSH_OK) {
      const char* why = pass == nullptr ? "ssh: the key cannot be read without a passphrase"
                                        : "ssh: the key cannot be read with this passphrase";
      return Err(errors::Wrap("failed to parse private key: {}", errors::New(why)));
    }
  }
  std::optional<std::string> pinned;
  if (config.host_key) {
    auto wire = ParsePublicKeyFromAny(*config.host_key);
    if (!wire) return Err(errors::Wrap("failed to parse public key: {}", wire.error()));
    pinned = std::move(*wire);
  }
  auto hp = SplitHostPort(config.addr);
  if (!hp) {
    return Err(errors::Wrap("failed to ssh.Dial: {}",
                            errors::New(fmt::format("address {}: not host:port", config.addr))));
  }
  SessionOwner owner;
  owner.s = ssh_new();
  if (owner.s == nullptr) {
    return Err(errors::Wrap("failed to ssh.Dial: {}", errors::New("ssh: out of memory")));
  }
  ssh_session s = owner.s;
  // Only what the caller gave: no ~/.ssh/config, no known_hosts of this machine.
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, hp->host.c_str());
  unsigned int port = hp->port;
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, config.user.c_str());
  // Commands are short exchanges: Nagle's wait for the delayed ACK would add 40 ms to each.
  int nodelay = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
  // This bound covers connecting and logging in; zero or less means the default from the settings.
  SetTimeout(s, config.timeout.count() > 0 ? config.timeout : settings.connect_timeout);

  auto fail = [](Error e) { return Err(errors::Wrap("failed to ssh.Dial: {}", e)); };
  if (ssh_connect(s) != SSH_OK) return fail(LibsshError(s));

  std::string presented;
  {
    KeyOwner server_key;
    if (ssh_get_server_publickey(s, &server_key.k) == SSH_OK && server_key.k != nullptr) {
      presented = WireOf(server_key.k);
    }
  }
  // Checked before Authenticate, so that no credential goes to a server whose key differs from the
  // pinned one.
  if (pinned) {
    if (presented != *pinned) return fail(errors::New("ssh: handshake failed: host key mismatch"));
  } else if (presented.empty()) {
    log::Warn("no host key", log::F("addr", config.addr));
  }
  if (Error e = Authenticate(s, config, private_key.k)) return fail(e);
  SetTimeout(s, std::chrono::seconds(kExchangeTimeoutSeconds));

  std::shared_ptr<Client> client(new Client(s, config.password));
  // The client owns the session now; leaving it here as well would free it twice.
  owner.s = nullptr;
  // Both probes run without sudo, since these two flags are what SudoWrap needs. Root is not asked
  // about sudo.
  client->root_ = client->IsRoot();
  if (!client->root_) client->passwordless_sudo_ = client->HasPasswordlessSudo();
  // An unpinned dial returns the key it met, so that the caller can learn it; with a pinned key
  // the field stays empty.
  return Dialed{std::move(client), pinned ? std::string() : std::move(presented)};
}

Result<std::string> FetchHostKeyBlocking(std::string_view addr, std::chrono::nanoseconds timeout,
                                         const Settings& settings) {
  if (Error e = RefuseOnLoop()) return Err(e);
  auto hp = SplitHostPort(addr);
  if (!hp) {
    return Err(errors::Wrap("failed to ssh.Dial: {}",
                            errors::New(fmt::format("address {}: not host:port", addr))));
  }
  SessionOwner owner;
  owner.s = ssh_new();
  if (owner.s == nullptr) {
    return Err(errors::Wrap("failed to ssh.Dial: {}", errors::New("ssh: out of memory")));
  }
  ssh_session s = owner.s;
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, hp->host.c_str());
  unsigned int port = hp->port;
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  SetTimeout(s, timeout.count() > 0 ? timeout : settings.connect_timeout);
  // ssh_connect ends with the key exchange; no authentication service is asked for before the
  // session is dropped.
  if (ssh_connect(s) != SSH_OK) return Err(errors::Wrap("failed to ssh.Dial: {}", LibsshError(s)));
  std::string presented;
  {
    KeyOwner server_key;
    if (ssh_get_server_publickey(s, &server_key.k) == SSH_OK && server_key.k != nullptr) {
      presented = WireOf(server_key.k);
    }
  }
  if (presented.empty()) {
    return Err(errors::Wrap("failed to ssh.Dial: {}", errors::New("ssh: no host key presented")));
  }
  return presented;
}

boost::asio::awaitable<Result<std::string>> FetchHostKey(std::string addr,
                                                         std::chrono::nanoseconds timeout,
                                                         Settings settings) {
  auto fetch = [addr = std::move(addr), timeout, settings] {
    return FetchHostKeyBlocking(addr, timeout, settings);
  };
  co_return co_await task::RunBlocking(std::move(fetch));
}

boost::asio::awaitable<Result<Dialed>> Dial(DialConfig config, Settings settings) {
  auto dial = [config = std::move(config), settings] { return DialBlocking(config, settings); };
  Result<Dialed> dialed = co_await task::RunBlocking(std::move(dial));
  if (dialed) {
    const task::Executor ex = co_await boost::asio::this_coro::executor;
    // Kept for the destructor, which may run on a loop and needs somewhere else to say goodbye. A
    // client from DialBlocking alone has none.
    dialed->client->blocking_ = task::BlockingOf(ex);
  }
  co_return dialed;
}

Client::Client(ssh_session_struct* session, std::string password)
    : session_(session), password_(std::move(password)) {}

Client::~Client() {
  std::lock_guard io(io_);
  // The lambda below may run after this object is gone, so it gets copies of the pointers and not
  // this.
  sftp_session sftp = sftp_;
  ssh_session s = session_;
  const bool open = !closed_;
  auto release = [sftp, s, open] {
    // SFTP state belongs to the session and must go before it. After a Close only the memory is
    // left to free, so there is no second disconnect.
    if (sftp != nullptr) sftp_free(sftp);
    if (s != nullptr) {
      if (open) ssh_disconnect(s);
      ssh_free(s);
    }
  };
  // Saying goodbye writes to the network: not on a loop, where the last holder may let go. A
  // client dialled without a core has no pool of its own to say it from.
  if (open && task::OnCoreThread()) {
    if (blocking_) {
      boost::asio::post(*blocking_, release);
    } else {
      std::thread(release).detach();
    }
  } else {
    release();
  }
}

// Gives the text only. When the wrapped command expects the password on its input, whoever runs
// the text has to supply it; Execute does so itself.
std::string Client::GetSudoCmd(std::string_view command) const {
  return SudoWrap(Login{root_, passwordless_sudo_, !password_.empty()}, command).text;
}

// Runs one command to its end and collects both streams. open_error means the command did not
// start; run_error covers a failed exec request, a broken or closed connection and a non-zero
// exit, and then out, err and combined keep what had arrived by that point. combined follows the
// order of reading, which can differ from the order of writing.
Client::Outcome Client::Execute(std::string_view command, bool sudo, std::string_view input) {
  Outcome r;
  if (Error e = RefuseOnLoop()) {
    r.open_error = e;
    return r;
  }
  Wrapped w{std::string(command), false};
  if (sudo) w = SudoWrap(Login{root_, passwordless_sudo_, !password_.empty()}, command);

  std::unique_lock io(io_);
  if (closed_) {
    r.open_error = errors::New("ssh: connection closed");
    return r;
  }
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) {
    r.open_error = LibsshError(session_);
    return r;
  }
  // A Close that came meanwhile has freed the connection's channels with it.
  struct ChannelOwner {
    ssh_channel ch;
    std::unique_lock<std::mutex>& io;
    const bool& closed;
    ~ChannelOwner() {
      // io is declared before owner, so it still exists here. Freeing the channel touches the
      // session and needs the lock.
      if (!io.owns_lock()) io.lock();
      if (closed) return;
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
  } owner{ch, io, closed_};
  if (ssh_channel_open_session(ch) != SSH_OK) {
    r.open_error = LibsshError(session_);
    return r;
  }
  if (ssh_channel_request_exec(ch, w.text.c_str()) != SSH_OK) {
    r.run_error = LibsshError(session_);
    return r;
  }
  if (w.password_on_stdin) {
    // The password line must precede the input, as both share the command's stdin.
    const std::string line = password_ + "\n";
    if (ssh_channel_write(ch, line.data(), static_cast<uint32_t>(line.size())) < 0) {
      r.run_error = LibsshError(session_);
      return r;
    }
  }
  if (!input.empty() &&
      ssh_channel_write(ch, input.data(), static_cast<uint32_t>(input.size())) < 0) {
    r.run_error = LibsshError(session_);
    return r;
  }
  // Without the end of input, a command that reads stdin to its end would wait forever.
  ssh_channel_send_eof(ch);

  char buf[16384];
  for (;;) {
    bool got = false;
    for (int is_err = 0; is_err < 2; ++is_err) {
      for (;;) {
        const int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_err);
        if (n == SSH_ERROR) {
          r.run_error = LibsshError(session_);
          return r;
        }
        // Zero and the other negative codes mean nothing to read for now or the end of the stream;
        // the test after both streams decides which.
        if (n <= 0) break;
        got = true;
        (is_err ? r.err : r.out).append(buf, static_cast<size_t>(n));
        r.combined.append(buf, static_cast<size_t>(n));
      }
    }
    // Ends only after a pass that read nothing: the end can arrive together with data, which must
    // be drained first.
    if (!got && (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch))) break;
    // Wait for the socket without the connection, so that every channel's wait runs at once:
    // whoever takes the connection next reads what came and hands each channel its share. The
    // slice bounds a wake-up missed while another thread was reading.
    const int fd = ssh_get_fd(session_);
    io.unlock();
    if (!got && fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, kPollSliceMs);
    }
    io.lock();
    // Must come before any use of ch: Close can run while the lock is free, and it takes the
    // channels with it.
    if (closed_) {
      r.run_error = errors::New("ssh: connection closed");
      return r;
    }
  }
  // Negative means that no status came, for instance because a signal ended the command. Status 3
  // gives "Process exited with status 3".
  const int status = ssh_channel_get_exit_status(ch);
  if (status < 0) {
    r.run_error = errors::New("wait: remote command exited without exit status or exit signal");
  } else if (status != 0) {
    r.run_error = errors::New(fmt::format("Process exited with status {}", status));
  }
  return r;
}

Error Client::Run(std::string_view command, bool sudo) {
  Outcome r = Execute(command, sudo);
  if (r.open_error) return errors::Wrap("failed to create session: {}", r.open_error);
  return r.run_error;
}

CommandOutput Client::Output(std::string_view command, bool sudo) {
  Outcome r = Execute(command, sudo);
  if (r.open_error) return {{}, errors::Wrap("failed to create session: {}", r.open_error)};
  // What was printed before the failure is returned along with the error, so a caller can still
  // read it.
  if (r.run_error)
    return {std::move(r.out), errors::Wrap("failed to run command: {}", r.run_error)};
  return {std::move(r.out), {}};
}

CommandOutput Client::CombinedOutput(std::string_view command, bool sudo) {
  Outcome r = Execute(command, sudo);
  if (r.open_error) return {{}, errors::Wrap("failed to create session: {}", r.open_error)};
  if (r.run_error) {
    return {std::move(r.combined), errors::Wrap("failed to run command: {}", r.run_error)};
  }
  return {std::move(r.combined), {}};
}

Error Client::ShRun(std::string_view command) {
  // Root runs the line as it stands. For others ShCommand wraps it first, because sudo raises just
  // the program it starts, not a redirection or a second command in the same line.
  if (root_) return Run(command, false);
  return Run(ShCommand(command), true);
}

Result<StdStreams> Client::StdOutAndStdErr(std::string_view command, bool sudo) {
  Outcome r = Execute(command, sudo);
  if (r.open_error) return Err(errors::Wrap("failed to create session: {}", r.open_error));
  // On failure both streams are dropped; Output or CombinedOutput fit better when the text of a
  // failed command matters.
  if (r.run_error) return Err(errors::Wrap("failed to wait for command: {}", r.run_error));
  return StdStreams{std::move(r.out), std::move(r.err)};
}

bool Client::IsRoot() {
  CommandOutput r = Output(kIdCommand, false);
  // A failed probe counts as not root, so the login is then treated as an ordinary one.
  return !r.err && RootAnswer(r.output);
}

bool Client::HasPasswordlessSudo() { return !Output(kSudoProbeCommand, false).err; }

bool Client::CommandExists(std::string_view name, bool sudo) {
  // Three lookups, as a server may lack one of them. The first two must succeed and print
  // something; the last is judged by TypeFoundAnswer. A lost connection makes all three fail and
  // gives false.
  CommandOutput which = CombinedOutput(WhichCommand(name), sudo);
  if (!which.err && !which.output.empty()) return true;
  CommandOutput v = CombinedOutput(CommandVCommand(name), sudo);
  if (!v.err && !v.output.empty()) return true;
  CommandOutput type = CombinedOutput(TypeCommand(name), sudo);
  return TypeFoundAnswer(!type.err, type.output);
}

// Takes mu_ before io_; code that needs both must keep this order. It can get io_ while a command
// is waiting, since Execute lets go of it, and that command then reports "connection closed". A
// second call does nothing and succeeds.
Error Client::Close() {
  std::lock_guard lock(mu_);
  std::lock_guard io(io_);
  if (closed_) return {};
  Error sftp_err;
  if (sftp_ != nullptr) {
    // libssh's SFTP close sends nothing that can fail; the channel goes with the connection.
    sftp_free(sftp_);
    sftp_ = nullptr;
  }
  Error conn_err;
  if (ssh_is_connected(session_) == 0) conn_err = errors::New("ssh: connection already lost");
  ssh_disconnect(session_);
  // session_ stays allocated; the destructor frees it and sees by this flag that no goodbye is
  // due.
  closed_ = true;
  return errors::Join(conn_err, sftp_err);
}

}  // namespace quarl::sshhelper
