// Writing output files so that a reader never sees half of one: the text goes
// to a temporary file beside the target, which is renamed over it only once
// it is complete.
//
// Invariants:
//   (1) The target is either as it was or holds the whole new text; a
//       failed write removes its temporary.
//
// Thread-safe as the file system is: two writers of one path race, and the
// last rename wins whole.
#ifndef EXPLORE_FILES_H_
#define EXPLORE_FILES_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace explore {

// Errors: "write %s: %s" with the system's reason; the temporary is removed.
base::Error WriteFileAtomically(const std::string& path, std::string_view text);

// Whether WriteFileAtomically(path, ...) can create its temporary: asked
// before a long run, so that a bad path fails at once and not at the end.
// Errors: as WriteFileAtomically's; nothing is left behind.
base::Error CheckWritable(const std::string& path);

}  // namespace explore

#endif  // EXPLORE_FILES_H_
