/*
 * Sorts an output path into a standard stream, a special file opened in place, or a temporary
 * beside the real target. Open records the choice in stream_, fd_, temp_ and target_; Write
 * gathers text in buffer_, flush sends it on, Commit finishes according to those fields, and drop
 * cleans up after a failure. CheckWritable makes the same tests in the same order without writing
 * text, so a change to one belongs in the other. Temporaries are entered in gTemps, which the
 * signal handler reads. The two readers stand apart and test their limit before they store what a
 * read returned.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace base {
namespace {

// ---- The temporary files a signal must remove (see file.h) -------------------

constexpr std::size_t kTempSlots = 32;
constexpr std::size_t kTempPathMax = 4096;

// A slot goes from kFree to kFilling to kLive and back to kFree; only the thread that took it out
// of kFree may write its path.
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };

struct TempSlot {
  std::atomic<int> state{kFree};
  char path[kTempPathMax];
};

// Process-wide because a signal handler can reach nothing else. Slots are
// claimed with a compare-and-swap and read by the handler only once live, so
// a handler that interrupts a registration skips the slot being filled.
TempSlot gTemps[kTempSlots];
std::once_flag gHandlersOnce;

// Runs inside a signal handler, so it may use only async-signal-safe calls: no allocation, no
// locks. Slots stay live afterwards, and a second pass merely fails to unlink names already gone.
void removeTemps() {
  for (TempSlot& slot : gTemps) {
    if (slot.state.load(std::memory_order_acquire) == kLive) ::unlink(slot.path);
  }
}

extern "C" void removeTempsOnSignal(int sig) {
  removeTemps();
  // SA_RESETHAND put the default action back; the signal, blocked while its
  // handler runs, takes it as soon as the handler returns.
  ::raise(sig);
}

void installHandlers() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;  // the program's own choice
    struct sigaction act {};
    act.sa_handler = removeTempsOnSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &act, nullptr);
  }
}

}  // namespace

void RemoveTemporaryFilesNow() { removeTemps(); }

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  std::call_once(gHandlersOnce, installHandlers);
  if (path.size() >= kTempPathMax) return;
  for (TempSlot& s : gTemps) {
    int expected = kFree;
    if (!s.state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) continue;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    // The release store publishes the path: whoever loads kLive with acquire sees the whole name
    // and its NUL.
    s.state.store(kLive, std::memory_order_release);
    slot_ = &s;
    return;
  }
}

// Frees the slot but does not delete the file, so the owner must unlink or rename it first, or a
// signal in between would leave it behind.
RemoveOnSignal::~RemoveOnSignal() {
  if (slot_ != nullptr) static_cast<TempSlot*>(slot_)->state.store(kFree, std::memory_order_release);
}

namespace {

// ---- Paths -------------------------------------------------------------------

std::string dirOf(const std::string& p) {
  const std::size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string baseOf(const std::string& p) {
  const std::size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Error writeError(const std::string& path, int err) {
  if (path == kStandardOutput) return Errorf("write standard output: %s", std::strerror(err));
  return Errorf("write %s: %s", path, std::strerror(err));
}

// The file that replacing `path` replaces: the end of its chain of links
// (which need not exist yet). Returns an errno value on failure.
std::pair<std::string, int> finalTarget(std::string p) {
  constexpr int kMaxHops = 40;  // as the kernel's own limit
  for (int hop = 0; hop < kMaxHops; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return {p, 0};
      return {"", errno};
    }
    if (!S_ISLNK(st.st_mode)) return {p, 0};
    char buf[kTempPathMax];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return {"", errno};
    // readlink cuts a long name short without an error and adds no NUL, so a full buffer may hold
    // only part of the target.
    if (static_cast<std::size_t>(n) >= sizeof buf) return {"", ENAMETOOLONG};
    std::string next(buf, static_cast<std::size_t>(n));
    // A relative link counts from the folder of the link itself, not the working directory:
    // /t/link holding "sub/later" becomes /t/sub/later.
    p = next.starts_with('/') ? next : dirOf(p) + "/" + next;
  }
  return {"", ELOOP};
}

bool sameFile(const struct stat& st, int fd) {
  struct stat other {};
  return ::fstat(fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A new, empty file of a unique name in `dir`, named after `base`; returns
// its descriptor and path, or -1 and an errno value.
std::pair<int, std::string> createTemp(const std::string& dir, const std::string& base, int& err) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Short enough that the name fits NAME_MAX whatever the target's name.
  const std::string stem = (dir == "/" ? "/" : dir + "/") + base.substr(0, 200) + ".tmp.";
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char random[8];
    // Without random bytes, the clock mixed with the process id and the attempt serves instead.
    // Uniqueness does not rest on either: O_EXCL refuses a name that exists.
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      for (std::size_t i = 0; i < sizeof random; ++i) {
        random[i] = static_cast<unsigned char>((now >> (8 * i)) ^ static_cast<std::uint64_t>(::getpid() + attempt));
      }
    }
    std::string name = stem;
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    // 0666 less the umask, as any new file of the program's.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, std::move(name)};
    if (errno != EEXIST) {
      err = errno;
      return {-1, ""};
    }
  }
  err = EEXIST;
  return {-1, ""};
}

// "64 MiB" for a limit of whole mebibytes, else the bytes.
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return Sprintf("%d MiB", bytes / kMiB);
  return Sprintf("%d bytes", bytes);
}

}  // namespace

// Proves the folder takes a new file by making one and deleting it, under the same kind of name
// WriteOutput would use; permission bits alone would not show, say, a read-only file system.
Error CheckWritable(const std::string& path) {
  if (path == kStandardOutput) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (sameFile(st, STDOUT_FILENO) || sameFile(st, STDERR_FILENO)) return Error();
    if (S_ISDIR(st.st_mode)) return writeError(path, EISDIR);
    if (!S_ISREG(st.st_mode)) {
      // Asked rather than opened, since opening a FIFO for writing waits for a reader. AT_EACCESS
      // tests the effective ids, the ones open goes by.
      if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return writeError(path, errno);
      return Error();
    }
  } else if (errno != ENOENT) {
    return writeError(path, errno);
  }
  auto [target, linkErr] = finalTarget(path);
  if (linkErr != 0) return writeError(path, linkErr);
  int err = 0;
  auto [fd, temp] = createTemp(dirOf(target), baseOf(target), err);
  if (fd < 0) return writeError(path, err);
  // Declared before the unlink and destroyed at return, so the probe file stays registered until
  // it is gone.
  const RemoveOnSignal registration(temp);
  ::close(fd);
  ::unlink(temp.c_str());
  return Error();
}

Error WriteOutput(const std::string& path, std::string_view text) {
  auto [file, err] = OutputFile::Open(path);
  if (err) return err;
  if ((err = file.Write(text))) return err;
  return file.Commit();
}

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this == &other) return *this;
  drop();
  path_ = std::move(other.path_);
  target_ = std::move(other.target_);
  // Exchanged, not just moved: a moved-from string may keep its text, and other's destructor would
  // then unlink the file this object now owns.
  temp_ = std::exchange(other.temp_, std::string());
  fd_ = std::exchange(other.fd_, -1);
  stream_ = std::exchange(other.stream_, nullptr);
  registration_ = std::move(other.registration_);
  buffer_ = std::move(other.buffer_);
  err_ = std::move(other.err_);
  committed_ = std::exchange(other.committed_, false);
  return *this;
}

OutputFile::~OutputFile() { drop(); }

// Unlinks before it releases the registration, so a signal in between still finds the file listed.
// Buffered text is not written, and a second call finds the fields cleared and does nothing.
void OutputFile::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  registration_.reset();
}

std::pair<OutputFile, Error> OutputFile::Open(const std::string& path) {
  OutputFile f;
  f.path_ = path;
  auto fail = [](Error e) { return std::pair{OutputFile(), std::move(e)}; };
  if (path == kStandardOutput) {
    f.stream_ = stdout;
    return {std::move(f), Error()};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (sameFile(st, STDOUT_FILENO) || sameFile(st, STDERR_FILENO)) {
      f.stream_ = sameFile(st, STDOUT_FILENO) ? stdout : stderr;
      return {std::move(f), Error()};
    }
    if (S_ISDIR(st.st_mode)) return fail(writeError(path, EISDIR));
    if (!S_ISREG(st.st_mode)) {
      // Written through: a device or FIFO is the user's, never replaced.
      f.fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (f.fd_ < 0) return fail(writeError(path, errno));
      return {std::move(f), Error()};
    }
  } else if (errno != ENOENT) {
    return fail(writeError(path, errno));
  }
  auto [target, linkErr] = finalTarget(path);
  if (linkErr != 0) return fail(writeError(path, linkErr));
  int err = 0;
  auto [fd, temp] = createTemp(dirOf(target), baseOf(target), err);
  if (fd < 0) return fail(writeError(path, err));
  f.fd_ = fd;
  f.temp_ = temp;
  f.target_ = target;
  // Held by pointer so the registration keeps its slot when f is moved to the caller, since
  // RemoveOnSignal itself cannot be moved.
  f.registration_ = std::make_unique<RemoveOnSignal>(temp);
  struct stat old {};
  // Done while the temporary is still empty, so the new contents of a 0600 target do not sit in a
  // file left at, say, 0644.
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) {
    return fail(writeError(path, errno));  // f's temporary goes with it
  }
  return {std::move(f), Error()};
}

// Empties buffer_ even on failure, so failed text is not sent again; err_ keeps the first reason
// and makes later calls return at once.
Error OutputFile::flush() {
  if (err_ || buffer_.empty()) return err_;
  if (stream_ != nullptr) {
    errno = 0;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), stream_) != buffer_.size()) {
      err_ = writeError(path_, errno != 0 ? errno : EIO);
    }
  } else if (int e = writeAll(fd_, buffer_); e != 0) {
    err_ = writeError(path_, e);
  }
  buffer_.clear();
  return err_;
}

Error OutputFile::Write(std::string_view text) {
  if (err_) return err_;
  if (committed_ || (fd_ < 0 && stream_ == nullptr)) return err_ = writeError(path_, EBADF);
  constexpr std::size_t kBuffer = std::size_t{64} << 10;
  // The whole piece is appended before the size test, so the buffer may pass 64 KiB: 60000 bytes
  // held plus 6000 new make 66000, over 65536, and go out together. A smaller total waits, so its
  // write error appears only later.
  buffer_.append(text);
  if (buffer_.size() >= kBuffer) return flush();
  return Error();
}

// The order carries the guarantee: text to the file, fsync, close, rename, then fsync of the
// folder. Renaming before the sync could leave the new name on incomplete text after a crash.
Error OutputFile::Commit() {
  if (!err_ && (committed_ || (fd_ < 0 && stream_ == nullptr))) err_ = writeError(path_, EBADF);
  if (flush()) {
    drop();
    return err_;
  }
  committed_ = true;
  if (stream_ != nullptr) {
    errno = 0;
    if (std::fflush(stream_) != 0) err_ = writeError(path_, errno != 0 ? errno : EIO);
    return err_;
  }
  if (target_.empty()) {  // a special file, written through
    const int closed = ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
    if (closed != 0) err_ = writeError(path_, closed);
    return err_;
  }
  auto fail = [&](int e) {
    drop();
    return err_ = writeError(path_, e);
  };
  if (::fsync(fd_) != 0) return fail(errno);
  if (::close(std::exchange(fd_, -1)) != 0) return fail(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno);
  temp_.clear();
  registration_.reset();
  // The rename is durable once the folder is: sync it too. Some file
  // systems cannot sync a folder (EINVAL); the file itself is synced.
  const int dirFd = ::open(dirOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    const int synced = ::fsync(dirFd) == 0 ? 0 : errno;
    ::close(dirFd);
    // An error here comes after the rename, so the target already holds the new text and only its
    // survival of a crash is in doubt.
    if (synced != 0 && synced != EINVAL) return err_ = writeError(path_, synced);
  }
  return Error();
}

Error FlushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0) return writeError(std::string(kStandardOutput), errno != 0 ? errno : EIO);
  // An earlier write failed and its bytes were dropped; the reason went
  // with them.
  if (std::ferror(stdout) != 0) return Errorf("write standard output: an earlier write failed");
  return Error();
}

std::pair<std::string, Error> ReadFileLimited(const std::string& path, std::size_t limit, Accept accept) {
  auto fail = [&](Error e) { return std::pair{std::string(), std::move(e)}; };
  // Opening a FIFO for reading waits for a writer; without one it would wait
  // for good. A regular file ignores O_NONBLOCK.
  const int nonblock = accept == Accept::kRegularFile ? O_NONBLOCK : 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | nonblock);
  if (fd < 0) return fail(Errorf("read %s: %s", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(Errorf("read %s: %s", path, std::strerror(e)));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(Errorf("read %s: is a directory", path));
  }
  if (accept == Accept::kRegularFile && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Errorf("read %s: not a regular file", path));
  }
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(Errorf("read %s: %s", path, std::strerror(e)));
    }
    if (n == 0) break;
    // text never exceeds limit, so the subtraction cannot wrap. With limit 4 and a 5-byte file, 5
    // > 4 fails before anything is stored.
    if (static_cast<std::size_t>(n) > limit - text.size()) {
      ::close(fd);
      return fail(Errorf("read %s: larger than %s", path, sizeText(limit)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(text), Error()};
}

Error ReadLines(const std::string& path, std::size_t lineLimit,
                const std::function<Error(std::string_view line)>& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("read %s: %s", path, std::strerror(errno));
  struct Closer {
    int fd;
    // Runs on every return, after the result is built, so an error message still reads the errno
    // of the failed read and not of close.
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return Errorf("read %s: is a directory", path);
  std::string line;  // the line being read, never above lineLimit
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read %s: %s", path, std::strerror(errno));
    if (n == 0) break;
    std::string_view piece(buf, static_cast<std::size_t>(n));
    while (!piece.empty()) {
      const std::size_t nl = piece.find('\n');
      const std::size_t take = nl == std::string_view::npos ? piece.size() : nl;
      // The limit leaves out the newline and covers text carried over from earlier reads: with a
      // limit of 20 and 15 bytes held, 6 more fail and 5 pass.
      if (take > lineLimit - line.size()) return Errorf("read %s: a line longer than %s", path, sizeText(lineLimit));
      line.append(piece.substr(0, take));
      if (nl == std::string_view::npos) break;
      piece.remove_prefix(nl + 1);
      // The view points into line, which is cleared next, so a callback that keeps the text must
      // copy it.
      if (Error err = each(line)) return err;
      line.clear();
    }
  }
  // Only an unfinished last line is left: "a\nb" hands over b here, while "a\n" or an empty file
  // adds no extra empty line.
  if (!line.empty()) return each(line);
  return Error();
}

}  // namespace base
