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

namespace base {
namespace {

// ---- The temporary files a signal must remove (see file.h) -------------------

constexpr std::size_t kTempSlots = 32;
constexpr std::size_t kTempPathMax = 4096;

enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };

struct TempSlot {
  std::atomic<int> state{kFree};
  char path[kTempPathMax];
};

// The one process-wide mutable state of the project: a signal handler can
// reach nothing else. Slots are claimed with a compare-and-swap and read by
// the handler only once live, so a handler that interrupts a registration
// skips the slot being filled.
TempSlot gTemps[kTempSlots];
std::once_flag gHandlersOnce;

extern "C" void removeTempsOnSignal(int sig) {
  for (TempSlot& slot : gTemps) {
    if (slot.state.load(std::memory_order_acquire) == kLive) ::unlink(slot.path);
  }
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

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  std::call_once(gHandlersOnce, installHandlers);
  if (path.size() >= kTempPathMax) return;
  for (TempSlot& s : gTemps) {
    int expected = kFree;
    if (!s.state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) continue;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.state.store(kLive, std::memory_order_release);
    slot_ = &s;
    return;
  }
}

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
    if (static_cast<std::size_t>(n) >= sizeof buf) return {"", ENAMETOOLONG};
    std::string next(buf, static_cast<std::size_t>(n));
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

// Text into a stream the program already writes (standard output or error),
// in order with what it wrote before.
Error writeStream(std::FILE* f, const std::string& path, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
    return writeError(path, errno != 0 ? errno : EIO);
  }
  return Error();
}

Error writeThrough(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return writeError(path, errno);
  const int err = writeAll(fd, text);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (err != 0 || closed != 0) return writeError(path, err != 0 ? err : closed);
  return Error();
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

Error replace(const std::string& path, const std::string& target, std::string_view text) {
  int err = 0;
  // Not a structured binding: a lambda below captures both.
  std::pair<int, std::string> created = createTemp(dirOf(target), baseOf(target), err);
  int& fd = created.first;
  const std::string& temp = created.second;
  if (fd < 0) return writeError(path, err);
  const RemoveOnSignal registration(temp);
  auto fail = [&](int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return writeError(path, e);
  };
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) {
    return fail(errno);
  }
  if (int e = writeAll(fd, text); e != 0) return fail(e);
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename is durable once the folder is: sync it too. Some file
  // systems cannot sync a folder (EINVAL); the file itself is synced.
  const int dirFd = ::open(dirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    const int synced = ::fsync(dirFd) == 0 ? 0 : errno;
    ::close(dirFd);
    if (synced != 0 && synced != EINVAL) return writeError(path, synced);
  }
  return Error();
}

// "64 MiB" for a limit of whole mebibytes, else the bytes.
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return Sprintf("%d MiB", bytes / kMiB);
  return Sprintf("%d bytes", bytes);
}

}  // namespace

Error CheckWritable(const std::string& path) {
  if (path == kStandardOutput) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (sameFile(st, STDOUT_FILENO) || sameFile(st, STDERR_FILENO)) return Error();
    if (S_ISDIR(st.st_mode)) return writeError(path, EISDIR);
    if (!S_ISREG(st.st_mode)) {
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
  const RemoveOnSignal registration(temp);
  ::close(fd);
  ::unlink(temp.c_str());
  return Error();
}

Error WriteOutput(const std::string& path, std::string_view text) {
  if (path == kStandardOutput) return writeStream(stdout, path, text);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (sameFile(st, STDOUT_FILENO)) return writeStream(stdout, path, text);
    if (sameFile(st, STDERR_FILENO)) return writeStream(stderr, path, text);
    if (S_ISDIR(st.st_mode)) return writeError(path, EISDIR);
    if (!S_ISREG(st.st_mode)) return writeThrough(path, text);
  } else if (errno != ENOENT) {
    return writeError(path, errno);
  }
  auto [target, linkErr] = finalTarget(path);
  if (linkErr != 0) return writeError(path, linkErr);
  return replace(path, target, text);
}

Error FlushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0) return writeError(std::string(kStandardOutput), errno != 0 ? errno : EIO);
  // An earlier write failed and its bytes were dropped; the reason went
  // with them.
  if (std::ferror(stdout) != 0) return Errorf("write standard output: an earlier write failed");
  return Error();
}

std::pair<std::string, Error> ReadFileLimited(const std::string& path, std::size_t limit) {
  auto fail = [&](Error e) { return std::pair{std::string(), std::move(e)}; };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Errorf("read %s: %s", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(Errorf("read %s: is a directory", path));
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
    if (static_cast<std::size_t>(n) > limit - text.size()) {
      ::close(fd);
      return fail(Errorf("read %s: larger than %s", path, sizeText(limit)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(text), Error()};
}

}  // namespace base
