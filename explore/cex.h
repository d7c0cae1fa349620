// Counterexample files: a failing run small enough to read and to hand to a
// colleague, which `clusterexplore replay --file` runs again. Plain text, one
// "key value" line each; a line starting with '#' is a comment, and so is
// the rest of a draws line from a '#':
//
//   clusterexplore counterexample
//   version 1
//   workload explorer
//   seed 8
//   steps 3
//   class invariant violation
//   signature pending lsn N marked committed above coordinator committed lsn N
//   draws 0 3    # step 0 commit_write block=4 lsn=1
//   draws 2 0 1  # step 1 disconnect p->r1
//   draws 1 2    # step 2 tick ticks=3
//
// A simulator file may carry its run as a schedule instead (see
// distsim/schedule.h): the writes, faults and messages of the run, one a
// line in time order, which replay runs in place of the seed's own:
//
//   write w1 at 3 on p block 2  # LSN 1
//   ship w1 p->r1 sent 4 arrives 12
//
// Every knob the workload takes has its own line, named as its flag. An
// explorer file may carry the walk as "draws" lines, one per step: the values
// the explorer's draws return, in order (see explore/run.h). Without them the
// seed's own walk runs. "class" and "signature" are what the run is expected
// to show, and come together or not at all; "expect pass" marks a corpus
// entry whose failure is fixed (explore/corpus.h). "build" names the build that
// wrote the file (explore/version.h); a replay by another build says so.
//
// Invariants:
//   (1) ParseCounterexample(FormatCounterexample(c)) equals c, comments aside.
//   (2) A file of another version, an unknown key, workload or failure
//       class, a knob the
//       workload does not take, or a schedule no run could follow
//       (distsim::CheckSchedule) is refused, never half-read.
//
// Thread-safe: pure functions; file access only in ReadCounterexampleFile.
#ifndef EXPLORE_CEX_H_
#define EXPLORE_CEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "distsim/schedule.h"
#include "explore/signature.h"
#include "explore/workload.h"

namespace explore {

// Files of version 1 (no schedules, no build line) are read too.
inline constexpr int kCounterexampleVersion = 2;

// The largest counterexample file read: far above what a walk of the most
// steps a workload takes writes, and a clear error for a path that never
// ends (/dev/zero) instead of exhausted memory.
inline constexpr std::size_t kMaxCounterexampleBytes = std::size_t{64} << 20;

struct Counterexample {
  const Workload* W = nullptr;
  Knobs K;
  std::int64_t Seed = 0;
  Signature Expect;                        // empty class when the file names none
  std::vector<std::vector<int>> Draws;      // explorer walk, one list per step; empty for the seed's own
  std::vector<std::string> Notes;           // per draws line, written as a comment; not read back
  // Where the file was read from, as named, and the line of each draws
  // line: a replay says which line a walk does not fit. Empty for a
  // counterexample made in memory.
  std::string Source;
  std::vector<int> DrawLines;
  // A simulator run as a schedule; replayed instead of the seed's run.
  std::optional<distsim::SimSchedule> Schedule;
  // The line of each of the schedule's messages, order lines and grants,
  // in their order there: a replay says which line the run did not follow.
  struct {
    std::vector<int> Messages, Ties, Grants;
  } ScheduleLines;
  std::string Build;                        // the build that wrote it; empty when the file names none
  // A corpus entry whose failure was fixed: "expect pass" (explore/corpus.h).
  bool ExpectPass = false;
};

// The draws of all steps, in order.
std::vector<int> FlatDraws(const Counterexample& c);

// Whether an explorer walk replayed from c's draws used them as the file
// groups them: stepDraws[i] is how many draws step i+1 took and used the
// values it took, in order. Each draws line must be one step's draws, each
// draw one that step can take (a value at or above its bound would be
// wrapped into another), and lines and steps must end together. A file
// whose one draws line holds a longer walk's draws is a flat tape (files
// written before steps had lines of their own): it is not checked line by
// line, and notice says so.
// Errors: "FILE:LINE: step N takes K draws; the line gives M", "FILE:LINE:
// draw J of step N is V, which the step cannot take", "FILE:LINE: draws left
// over: the walk ended at step N", "FILE: the draws end at line L, and the
// walk takes a step N".
base::Error CheckDrawLines(const Counterexample& c, const std::vector<std::size_t>& stepDraws,
                           const std::vector<int>& used, std::string& notice);

std::string FormatCounterexample(const Counterexample& c);
// Errors: "%s:%d: ..." naming the line; "%s: ..." for what is missing.
// The workload is looked up in catalog.
std::pair<Counterexample, base::Error> ParseCounterexample(std::string_view text, std::string_view name,
                                                           const Catalog& catalog = DefaultCatalog());
// Errors: base::ReadFileLimited's ("read %s: ...", larger than
// kMaxCounterexampleBytes, a folder, anything but a regular file: a FIFO
// named like a corpus entry is refused, not waited on),
// ParseCounterexample's.
std::pair<Counterexample, base::Error> ReadCounterexampleFile(const std::string& path,
                                                              const Catalog& catalog = DefaultCatalog());

}  // namespace explore

#endif  // EXPLORE_CEX_H_
