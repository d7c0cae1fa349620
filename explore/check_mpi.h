// The exhaustive search of explore/check.h spread over MPI processes (the
// program started under mpirun or srun), for depths one machine cannot
// hold: each process keeps the fingerprints it owns (a hash of the
// fingerprint picks the owner) and expands the states it holds, on
// CheckOptions::Jobs threads of its own; the processes trade what they
// found once per depth.
//
// One depth, on every process at once:
//   1. Expand the states held here (explore/internal.h), noting each
//      state reached with the smallest key (breadth-first place) of the
//      transitions that reached it here, and keeping its bytes on disk.
//   2. Send each fingerprint with that key and the step's draws to its
//      owner. The owner drops those it saw at an earlier depth and answers,
//      for each, whether it is the smallest key of its fingerprint over all
//      processes: that process's copy of the state is the one kept.
//   3. Number the kept states in breadth-first order: each key goes to the
//      process that ranks its parent's slice of the depth, which sorts the
//      keys it got and answers each one's place (its slice's offset plus its
//      position); that process also keeps the place's path entry (parent and
//      draws) for rebuilding walks, and gets the state's bytes: it expands
//      its slice of the depth next, so the work stays spread evenly.
//   4. Gather the counts, kinds and failures (each signature's smallest key
//      over all processes, its count summed), and rebuild the walks of the
//      signatures first met at this depth from the path entries.
// The last depth sends fingerprints only (its states are not expanded).
//
// Invariants:
//   (1) The result is CheckExplorer's for the same options and any number of
//       processes and jobs (its invariant (2)): the same counts per depth,
//       failures, depths, walks and counts; only times, memory and disk
//       differ. Every process gets the whole result.
//   (2) Every process calls the same collective operations in the same
//       order, whatever it holds: an error or a bound met on one process is
//       agreed on by all at the end of the depth's expansion, and all return
//       it (a bound as CheckResult::Stopped, an error as the error).
//   (3) What crosses between processes per depth: 24 bytes for each state a
//       process reached (8 at the last depth) and 1 byte back; for each new
//       state 16 bytes to number it and 4 back, and its bytes when the
//       process that numbered it is not the one that made it; a few hundred
//       bytes of counts and failures. Each goes in rounds of at most 64 MiB
//       a process.
//
// Thread-compatible: MPI is called from the calling thread only.
#ifndef EXPLORE_CHECK_MPI_H_
#define EXPLORE_CHECK_MPI_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "explore/check.h"

namespace explore {

// Whether this build was made with MPI.
bool MpiBuilt();

// This process's part of an MPI run: MPI is initialised when it is made and
// finalised when it goes. One per process, made once.
class MpiProcess {
 public:
  // Errors: "built without MPI: ..." in a build without it.
  static std::pair<std::unique_ptr<MpiProcess>, base::Error> Start();
  ~MpiProcess();
  MpiProcess(const MpiProcess&) = delete;
  MpiProcess& operator=(const MpiProcess&) = delete;

  int Rank() const { return rank_; }
  int Size() const { return size_; }
  // Collective: the error of the lowest-ranked process that has one
  // ("process R of N: ..." when R is not this one), or none.
  base::Error Agree(const base::Error& mine) const;
  // Collective: the largest of every process's v.
  std::uint64_t Max(std::uint64_t v) const;

 private:
  MpiProcess() = default;
  int rank_ = 0;
  int size_ = 1;
};

// What each process did in one depth, for the operator: by rank.
struct MpiDepthStats {
  int Depth = 0;
  std::vector<std::uint64_t> Expanded;  // states of the depth before expanded there
  std::vector<std::uint64_t> Reached;   // distinct states reached there, sent to their owners
  std::vector<std::uint64_t> Owned;     // states first found at this depth that it owns
  std::vector<std::uint64_t> Held;      // states it holds to expand at the next depth
  std::vector<std::uint64_t> Sent;      // bytes sent to other processes in this depth
  std::vector<std::uint64_t> Received;  // bytes received from them
  double WaitSeconds = 0;      // rank 0's wait, its expansion done, for the slowest process's
  double ExchangeSeconds = 0;  // then rank 0's time in steps 2 to 4
};

// One line for standard error: "mpi depth D: expanded A B ...; reached ...;
// new ...; held ...; bytes sent ...; received ...; waited W s; exchange S
// s", a figure per process in rank order.
std::string FormatMpiDepthStats(const MpiDepthStats& s);

// Searches as CheckExplorer(o, onDepth) does, spread over every process of
// the run; each calls it with the same o. onDepth and onStats are called on
// rank 0 only. o.OnState, o.MaxStates and o.Until are refused (the first
// two count states one process cannot see; the third stops one process
// only): "... is not available over MPI". Errors: CheckExplorer's, and a
// depth holding more states than a path entry can number.
std::pair<CheckResult, base::Error> CheckExplorerMpi(const MpiProcess& p, const CheckOptions& o,
                                                     const DepthDone& onDepth = {},
                                                     const std::function<void(const MpiDepthStats&)>& onStats = {});

}  // namespace explore

#endif  // EXPLORE_CHECK_MPI_H_
