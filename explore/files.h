// Output files of clusterexplore: written as every program writes its
// output (base/file.h), under the names the explore code has always used.
//
// Thread-safe as the file system is: two writers of one path race, and the
// last rename wins whole.
#ifndef EXPLORE_FILES_H_
#define EXPLORE_FILES_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace explore {

// base::WriteOutput: "-" is standard output, special files are written
// through, regular files replaced whole or not at all.
// Errors: "write %s: %s" with the system's reason; no temporary is left.
inline base::Error WriteFileAtomically(const std::string& path, std::string_view text) {
  return base::WriteOutput(path, text);
}

// base::CheckWritable: asked before a long run, so that a bad path fails at
// once and not at the end. Errors: as WriteFileAtomically's.
inline base::Error CheckWritable(const std::string& path) { return base::CheckWritable(path); }

}  // namespace explore

#endif  // EXPLORE_FILES_H_
