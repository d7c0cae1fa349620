// The build a program of this folder was made from, so that what it writes
// (counterexample files, results records) says which build wrote it, and a
// file from another build is replayed with a warning rather than trusted.
#ifndef EXPLORE_VERSION_H_
#define EXPLORE_VERSION_H_

#include <string_view>

namespace explore {

// `git describe --always --tags --dirty` of the source tree when the build
// was configured; "unknown" outside a git checkout.
std::string_view BuildVersion();

}  // namespace explore

#endif  // EXPLORE_VERSION_H_
