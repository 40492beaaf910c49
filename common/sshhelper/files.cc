// Files on the server: SFTP for the bytes, shell commands (always quoted) for tests and moves.

#include "common/sshhelper/answers.h"
#include "common/sshhelper/commands.h"
#include "common/sshhelper/internal.h"
#include "common/sshhelper/sshhelper.h"

#include "common/log/log.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quarl::sshhelper {
namespace {

constexpr size_t kChunk = 32768;
// New remote and local files hold configurations with passwords and keys.
constexpr mode_t kPrivateMode = 0600;

Error SftpError(sftp_session sftp, ssh_session s) {
  switch (sftp_get_error(sftp)) {
    case SSH_FX_NO_SUCH_FILE:
      return errors::New("file does not exist");
    case SSH_FX_PERMISSION_DENIED:
      return errors::New("permission denied");
    case SSH_FX_FAILURE:
      return errors::New("sftp: failure");
    default: {
      const char* text = ssh_get_error(s);
      return errors::New(text != nullptr && *text != '\0' ? text : "sftp: unknown error");
    }
  }
}

Error SysError(const char* what) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A private folder of `mktemp -d` that is removed when the copy ends, however it ends.
class PrivateDir {
 public:
  PrivateDir(Client& c, std::string dir, void (Client::*remove)(const std::string&))
      : c_(c), dir_(std::move(dir)), remove_(remove) {}
  ~PrivateDir() { (c_.*remove_)(dir_); }
  const std::string& Path() const { return dir_; }

 private:
  Client& c_;
  std::string dir_;
  void (Client::*remove_)(const std::string&);
};

}  // namespace

Result<sftp_session_struct*> Client::GetSftpClient() {
  std::lock_guard lock(mu_);
  if (sftp_ != nullptr) return sftp_;
  if (Error e = RefuseOnLoop()) return Err(errors::Wrap("failed to create sftp client: {}", e));
  std::lock_guard io(io_);
  if (closed_) {
    return Err(
        errors::Wrap("failed to create sftp client: {}", errors::New("ssh: connection closed")));
  }
  sftp_session sftp = sftp_new(session_);
  if (sftp == nullptr) {
    return Err(
        errors::Wrap("failed to create sftp client: {}", errors::New(ssh_get_error(session_))));
  }
  if (sftp_init(sftp) != SSH_OK) {
    Error e = SftpError(sftp, session_);
    sftp_free(sftp);
    return Err(errors::Wrap("failed to create sftp client: {}", e));
  }
  sftp_ = sftp;
  return sftp_;
}

Result<bool> Client::FileExisted(std::string_view path) {
  Outcome r = Execute(FileTestCommand(path), false);
  if (r.open_error) return Err(errors::Wrap("failed to create session: {}", r.open_error));
  if (r.run_error) return Err(errors::Wrap("failed to execute cmd: {}", r.run_error));
  return YesAnswer(r.out);
}

Result<bool> Client::DirExist(std::string_view path) {
  Outcome r = Execute(DirTestCommand(path), false);
  if (r.open_error) return Err(errors::Wrap("failed to create session: {}", r.open_error));
  if (r.run_error) return Err(errors::Wrap("failed to execute cmd: {}", r.run_error));
  return YesAnswer(r.out);
}

Result<bool> Client::PathExisted(std::string_view name) {
  Outcome r = Execute(TypePCommand(name), false);
  if (r.open_error) return Err(errors::Wrap("failed to create session: {}", r.open_error));
  if (r.run_error) return Err(r.run_error);
  return !r.out.empty();
}

Error Client::CreateDir(std::string_view path, bool sudo) {
  auto exists = DirExist(path);
  if (!exists) return errors::Wrap("failed to check whether dir exist: {}", exists.error());
  if (*exists) return {};
  return Run(MkdirCommand(path), sudo);
}

Error Client::AppendToFile(std::string_view path, std::string_view line, bool sudo) {
  const std::string cmd = AppendCommand(path, line);
  // The redirection needs root as much as the write: the whole text runs under the wrapper.
  CommandOutput r = sudo && !root_ ? Output(ShCommand(cmd), true) : Output(cmd, false);
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("append to file output: {}", r.output));
  }
  if (r.err) return errors::Wrap("failed to append to file: {}", r.err);
  return {};
}

Error Client::MakeRemoteDirs(sftp_session_struct* sftp, std::string_view dir) {
  if (dir.empty()) return {};
  std::string prefix;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string_view::npos) j = dir.size();
    prefix = std::string(dir.substr(0, j));
    i = j + 1;
    if (prefix.empty()) continue;
    std::lock_guard io(io_);
    if (closed_) return errors::New("ssh: connection closed");
    sftp_attributes st = sftp_stat(sftp, prefix.c_str());
    if (st != nullptr) {
      const bool is_dir = st->type == SSH_FILEXFER_TYPE_DIRECTORY;
      sftp_attributes_free(st);
      if (!is_dir) return errors::New(fmt::format("{}: not a directory", prefix));
      continue;
    }
    if (sftp_mkdir(sftp, prefix.c_str(), 0755) != 0) {
      Error e = SftpError(sftp, session_);
      // Another caller may have made it meanwhile.
      sftp_attributes again = sftp_stat(sftp, prefix.c_str());
      if (again == nullptr) return e;
      sftp_attributes_free(again);
    }
  }
  return {};
}

Error Client::WriteRemote(sftp_session_struct* sftp, std::istream& in, std::string_view remote,
                          uint32_t mode) {
  const std::string path(remote);
  sftp_file f = nullptr;
  {
    std::lock_guard io(io_);
    if (closed_) {
      return errors::Wrap("failed to create dst file: {}", errors::New("ssh: connection closed"));
    }
    f = sftp_open(sftp, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kPrivateMode);
    if (f == nullptr)
      return errors::Wrap("failed to create dst file: {}", SftpError(sftp, session_));
  }
  // A Close that came meanwhile has freed the SFTP client and its files with it.
  struct FileOwner {
    sftp_file f;
    std::mutex& io;
    const bool& closed;
    ~FileOwner() {
      std::lock_guard lock(io);
      if (!closed) sftp_close(f);
    }
  } owner{f, io_, closed_};
  char buf[kChunk];
  for (;;) {
    in.read(buf, sizeof buf);
    const std::streamsize n = in.gcount();
    if (n > 0) {
      std::lock_guard io(io_);
      if (closed_)
        return errors::Wrap("failed to copy file: {}", errors::New("ssh: connection closed"));
      size_t done = 0;
      while (done < static_cast<size_t>(n)) {
        const ssize_t w = sftp_write(f, buf + done, static_cast<size_t>(n) - done);
        if (w <= 0) return errors::Wrap("failed to copy file: {}", SftpError(sftp, session_));
        done += static_cast<size_t>(w);
      }
    }
    if (in.bad()) return errors::Wrap("failed to copy file: {}", errors::New("read error"));
    if (in.eof()) break;
  }
  if (mode != 0) {
    std::lock_guard io(io_);
    if (closed_) {
      return errors::Wrap("failed to change file permission: {}",
                          errors::New("ssh: connection closed"));
    }
    if (sftp_chmod(sftp, path.c_str(), mode) != 0) {
      return errors::Wrap("failed to change file permission: {}", SftpError(sftp, session_));
    }
  }
  return {};
}

Error Client::CopyFileToRemoteSftp(const std::string& local, std::string_view remote,
                                   uint32_t mode) {
  auto sftp = GetSftpClient();
  if (!sftp) return errors::Wrap("failed to get sftp client: {}", sftp.error());
  std::ifstream in(local, std::ios::binary);
  if (!in) return errors::Wrap("failed to open src file: {}", SysError(("open " + local).c_str()));
  const std::string parent = RemoveLastPathSegment(remote);
  if (!parent.empty()) {
    auto exists = DirExist(parent);
    if (!exists) return errors::Wrap("failed to check whether dir exist: {}", exists.error());
    if (!*exists) {
      if (Error e = MakeRemoteDirs(*sftp, parent)) {
        return errors::Wrap("failed to create directory: {}", e);
      }
    }
  }
  return WriteRemote(*sftp, in, remote, mode);
}

Error Client::CopyContentToRemote(std::istream& content, std::string_view remote, uint32_t mode) {
  auto sftp = GetSftpClient();
  if (!sftp) return errors::Wrap("failed to get sftp client: {}", sftp.error());
  if (Error e = MakeRemoteDirs(*sftp, RemoveLastPathSegment(remote))) {
    return errors::Wrap("failed to create directory: {}", e);
  }
  return WriteRemote(*sftp, content, remote, mode);
}

Result<std::string> Client::MakePrivateDir() {
  CommandOutput r = Output(kMktempCommand, false);
  if (r.err) return Err(r.err);
  std::string dir(TrimSpace(r.output));
  if (dir.empty() || dir.front() != '/' || dir.find('\n') != std::string::npos) {
    return Err(errors::New(fmt::format("mktemp printed {:?}", dir)));
  }
  return dir;
}

void Client::RemovePrivateDir(const std::string& dir) {
  // The folder is the login's own: no sudo needed, and nothing outside it can be named.
  CommandOutput r = CombinedOutput(RemoveTreeCommand(dir), false);
  if (r.err && log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("failed to remove tmp file: {}. Output: {}", dir, r.output));
  }
}

Error Client::CopyFileToRemoteSftpSudo(const std::string& local, std::string_view remote,
                                       uint32_t mode) {
  auto dir = MakePrivateDir();
  if (!dir) return errors::Wrap("failed to copy file to tmp folder: {}", dir.error());
  PrivateDir guard(*this, std::move(*dir), &Client::RemovePrivateDir);
  const std::string tmp = guard.Path() + "/file";
  if (Error e = CopyFileToRemoteSftp(local, tmp, mode)) {
    return errors::Wrap("failed to copy file to tmp folder: {}", e);
  }
  CommandOutput mv = CombinedOutput(MoveCommand(tmp, remote), true);
  if (mv.err) return errors::Wrap("failed to move file: {}. Output: {}", mv.err, mv.output);
  return {};
}

Error Client::CopyContentToRemoteSudo(std::istream& content, std::string_view remote,
                                      uint32_t mode) {
  auto dir = MakePrivateDir();
  if (!dir) return errors::Wrap("failed to copy content to remote: {}", dir.error());
  PrivateDir guard(*this, std::move(*dir), &Client::RemovePrivateDir);
  const std::string tmp = guard.Path() + "/file";
  if (Error e = CopyContentToRemote(content, tmp, mode)) {
    return errors::Wrap("failed to copy content to remote: {}", e);
  }
  CommandOutput mv = CombinedOutput(MoveCommand(tmp, remote), true);
  if (mv.err) return errors::Wrap("failed to move config.json: {}. Output: {}", mv.err, mv.output);
  return {};
}

namespace {

// Creates or truncates a local file 0600, never through a symbolic link at the last component.
Error WriteLocal(const std::string& local, const std::string& bytes) {
  const int fd =
      ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
  if (fd < 0) return SysError(("open " + local).c_str());
  Error e;
  if (::fchmod(fd, kPrivateMode) != 0) e = SysError(("chmod " + local).c_str());
  size_t done = 0;
  while (!e && done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      e = SysError(("write " + local).c_str());
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0 && !e) e = SysError(("close " + local).c_str());
  return e;
}

}  // namespace

Result<std::string> Client::DownloadRemoteFileToMemory(std::string_view remote) {
  auto sftp = GetSftpClient();
  if (!sftp) return Err(errors::Wrap("failed to get sftp client: {}", sftp.error()));
  const std::string path(remote);
  std::unique_lock io(io_);
  if (closed_) {
    return Err(
        errors::Wrap("failed to open remote file: {}", errors::New("ssh: connection closed")));
  }
  sftp_file f = sftp_open(*sftp, path.c_str(), O_RDONLY, 0);
  if (f == nullptr) {
    return Err(errors::Wrap("failed to open remote file: {}", SftpError(*sftp, session_)));
  }
  std::string out;
  char buf[kChunk];
  Error e;
  for (;;) {
    const ssize_t n = sftp_read(f, buf, sizeof buf);
    if (n < 0) {
      e = errors::Wrap("failed to copy file: {}", SftpError(*sftp, session_));
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    io.unlock();
    io.lock();
    if (closed_) {
      // Close freed the file with the SFTP client.
      return Err(errors::Wrap("failed to copy file: {}", errors::New("ssh: connection closed")));
    }
  }
  sftp_close(f);
  if (e) return Err(e);
  return out;
}

Error Client::DownloadRemoteFileToLocal(std::string_view remote, const std::string& local) {
  auto bytes = DownloadRemoteFileToMemory(remote);
  if (!bytes) return bytes.error();
  if (Error e = WriteLocal(local, *bytes))
    return errors::Wrap("failed to create local file: {}", e);
  return {};
}

Result<std::string> Client::DownloadRemoteFileToMemorySudo(std::string_view remote) {
  Outcome r = Execute(CatCommand(remote), true);
  if (r.open_error) return Err(errors::Wrap("failed to create session: {}", r.open_error));
  if (r.run_error) {
    return Err(errors::Wrap("failed to read remote file {}: {}", remote, r.run_error));
  }
  return std::move(r.out);
}

Error Client::DownloadRemoteFileToLocalSudo(std::string_view remote, const std::string& local) {
  auto bytes = DownloadRemoteFileToMemorySudo(remote);
  if (!bytes) return bytes.error();
  if (Error e = WriteLocal(local, *bytes)) return errors::Wrap("failed to write local file: {}", e);
  return {};
}

Error Client::DownloadUrl(std::string_view url, std::string_view remote) {
  const std::string parent = RemoveLastPathSegment(remote);
  if (!parent.empty()) {
    if (Error e = CreateDir(parent, false)) {
      return errors::Wrap("failed to create directory {}: {}", parent, e);
    }
  }
  CommandOutput r = CombinedOutput(CurlCommand(remote, url), false);
  if (r.err) return errors::Wrap("failed to download {}: {}. Output: {}", url, r.err, r.output);
  return {};
}

}  // namespace quarl::sshhelper
