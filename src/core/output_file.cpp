// Whole-file outputs: a temporary beside the target, renamed on success.
#include "core/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp {
namespace {

std::atomic<uint64_t> g_temp_counter{0};

// The longest part of the target's name kept in a temporary's name, so that
// ".{name}.tmp{pid}_{n}" stays within the usual 255-byte name limit.
constexpr size_t kNameKept = 200;

[[noreturn]] void fail_errno(int err) { fail(text::os_error_text(err)); }

// `path` with symbolic links of its last component followed (a link to a
// link, a link naming a file still to be created); `path` itself when it is
// no link, or after 40 links (the loop the system reports as ELOOP).
std::string follow_links(const std::string& path) {
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t len = ::readlink(p.c_str(), to.data(), to.size());
    if (len <= 0) return p;
    to.resize(static_cast<size_t>(len));
    if (to[0] != '/') {
      const size_t slash = p.rfind('/');
      if (slash != std::string::npos) to = p.substr(0, slash + 1) + to;
    }
    p = std::move(to);
  }
  return path;
}

int open_retrying(const char* path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

OutputFile OutputFile::create(const std::string& target) {
  OutputFile f;
  f.target_ = follow_links(target);
  struct stat st;
  std::optional<mode_t> kept;  // the permission bits of a file replaced
  if (::stat(f.target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      f.in_place_ = true;
      f.path_ = f.target_;
      f.fd_ = open_retrying(f.path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
      if (f.fd_ < 0) fail_errno(errno);
      return f;
    }
    if (::access(f.target_.c_str(), W_OK) != 0) fail_errno(errno);
    kept = st.st_mode & 0777;
  }
  std::string dir, name = f.target_;
  if (const size_t slash = f.target_.rfind('/'); slash != std::string::npos) {
    dir = f.target_.substr(0, slash + 1);
    name = f.target_.substr(slash + 1);
  }
  if (name.size() > kNameKept) name.resize(kNameKept);
  const std::string stem = dir + "." + name + ".tmp" + std::to_string(::getpid()) + "_";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    f.path_ = stem + std::to_string(g_temp_counter.fetch_add(1));
    // A file that replaces another is created private and then given the
    // other's bits, so that it is never open to more users than the file it
    // replaces. (Where the file system keeps no such bits, fchmod may fail:
    // the file keeps what it has.)
    f.fd_ = open_retrying(f.path_.c_str(), O_RDWR | O_CREAT | O_EXCL, kept ? 0600 : 0666);
    if (f.fd_ >= 0) {
      if (kept) (void)::fchmod(f.fd_, *kept);
      return f;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  f.path_.clear();
  fail_errno(err);
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : target_(std::move(o.target_)),
      path_(std::move(o.path_)),
      fd_(o.fd_),
      in_place_(o.in_place_),
      committed_(o.committed_) {
  o.fd_ = -1;
  o.path_.clear();
  o.committed_ = true;
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    discard();
    target_ = std::move(o.target_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    in_place_ = o.in_place_;
    committed_ = o.committed_;
    o.fd_ = -1;
    o.path_.clear();
    o.committed_ = true;
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

int OutputFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int OutputFile::close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  fd_ = -1;
  // EINTR on close leaves the descriptor closed on Linux: not retried.
  return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

void OutputFile::commit() {
  if (committed_) return;
  if (const int err = close()) {
    discard();
    fail_errno(err);
  }
  if (!in_place_ && ::rename(path_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    discard();
    fail_errno(err);
  }
  committed_ = true;
}

void OutputFile::discard() noexcept {
  (void)close();
  if (!committed_ && !in_place_ && !path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

OutputFile& OutputGroup::add(const std::string& target) {
  files_.push_back(OutputFile::create(target));
  return files_.back();
}

void OutputGroup::commit() {
  for (OutputFile& f : files_) {
    if (const int err = f.close()) {
      const std::string at = f.target();
      discard();
      fail(at + ": " + text::os_error_text(err));
    }
  }
  for (OutputFile& f : files_) {
    try {
      f.commit();
    } catch (const Error& e) {
      const std::string at = f.target();
      discard();
      fail(at + ": " + e.what());
    }
  }
}

void OutputGroup::discard() noexcept {
  for (OutputFile& f : files_) f.discard();
}

}  // namespace kp
