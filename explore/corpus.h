// A corpus of counterexamples: a folder of counterexample files (*.cex),
// each the shrunk run of one failure found, replayed on every run so that
// each failure becomes a regression check.
//
// An entry records a known failure: its check passes while the run still
// fails as the file expects, and fails when the failure is gone ("fixed"),
// so that a fix is seen, not silently passed; the entry is then marked
// "expect pass" and kept, and its check fails if the failure comes back. A
// run that fails another way fails the check too.
//
// Invariants:
//   (1) An entry's file name is CorpusName of what it holds: counterexamples
//       that reduce to the same run (same workload, knobs, expected failure
//       and draws or schedule, whatever their seed) are one entry.
//   (2) Adding never replaces a file: an entry that exists is left as it is.
//
// Thread-compatible: the folder is the caller's while it adds.
#ifndef EXPLORE_CORPUS_H_
#define EXPLORE_CORPUS_H_

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "explore/cex.h"
#include "explore/workload.h"

namespace explore {

// "<workload>-<16 hex digits>.cex": the FNV-1a hash of the file's text
// without its seed, build, comments and expectation of passing.
std::string CorpusName(const Counterexample& c);

struct CorpusEntry {
  std::string Path;
  std::string Name;  // the file name without ".cex"
  Counterexample Cex;
};
// The entries of dir in name order. Errors: the folder's, or the first
// entry that does not read (its own error, naming the file and line).
std::pair<std::vector<CorpusEntry>, base::Error> ReadCorpus(const std::string& dir,
                                                            const Catalog& catalog = DefaultCatalog());

// Writes c into dir (made if missing) unless an entry holds its run already.
// Returns the entry's path and whether it was there before.
// Errors: "corpus %s: ..." from the file system.
std::pair<std::string, base::Error> AddToCorpus(const std::string& dir, const Counterexample& c, bool& existed);

// What the replay of an entry shows, as its check reports it.
struct EntryVerdict {
  bool Pass = false;
  std::string Text;  // one line: "still fails: ...", "fixed: ...", "fails differently: ...", ...
};
EntryVerdict CheckEntry(const Counterexample& c);

// The entry replayed under a fix: under other knobs than its own (variants,
// the progress check), which tryKnobs names as the flags that set them
// ("--variant commit-in-order"). It passes when the recorded failure is
// gone and the run neither fails another way nor stops at a limit; an
// "expect pass" entry passes when it still passes.
EntryVerdict CheckEntryUnder(const Counterexample& c, const Knobs& k, const std::string& tryKnobs);

}  // namespace explore

#endif  // EXPLORE_CORPUS_H_
