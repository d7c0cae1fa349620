/*
 * Text goes to a temporary beside its target and is then renamed over it, so the path holds either
 * the old content or the new.
 */
#include "explore/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "base/format.h"

namespace explore {

namespace {

// Beside the target, so that the rename stays on one file system.
std::string tempFor(const std::string& path) {
  return base::Sprintf("%s.tmp.%d", path, static_cast<long>(::getpid()));
}

}  // namespace

base::Error CheckWritable(const std::string& path) {
  // Creating a sibling tests the directory; path itself is not opened, so an existing file keeps
  // its content.
  const std::string tmp = tempFor(path);
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return base::Errorf("write %s: %s", path, std::strerror(errno));
  std::fclose(f);
  std::remove(tmp.c_str());
  return {};
}

base::Error WriteFileAtomically(const std::string& path, std::string_view text) {
  const std::string tmp = tempFor(path);
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return base::Errorf("write %s: %s", path, std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved here because fclose may overwrite the reason for a short write.
  const int writeErrno = errno;
  // fwrite may only fill the buffer, so a full disk can first show when fclose flushes it.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::remove(tmp.c_str());
    return base::Errorf("write %s: %s", path, std::strerror(written ? errno : writeErrno));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before remove, which may set errno itself.
    const int renameErrno = errno;
    std::remove(tmp.c_str());
    return base::Errorf("write %s: %s", path, std::strerror(renameErrno));
  }
  return {};
}

}  // namespace explore
