#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runview/view.h"

namespace runview {

base::Error WriteHtmlFile(const std::string& path, std::string_view html) {
  const std::string temp = path + ".tmp";
  const auto fail = [&](int err) {
    std::remove(temp.c_str());
    return base::Errorf("runview: cannot write %s: %s", path, std::strerror(err));
  };
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return fail(errno);
  const bool written = std::fwrite(html.data(), 1, html.size(), f) == html.size();
  const int writeErr = errno;
  if (std::fclose(f) != 0 || !written) return fail(written ? errno : writeErr);
  if (std::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace runview
