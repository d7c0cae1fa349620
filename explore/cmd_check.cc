// clusterexplore check: every walk of the explorer up to a depth, breadth
// first, and each failure's shortest walk.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "base/interrupt.h"

#include "base/file.h"
#include "base/format.h"
#include "distsim/variant.h"
#include "explore/cex.h"
#include "explore/check.h"
#include "explore/check_mpi.h"
#include "explore/command.h"
#include "explore/workload.h"

namespace explore {
namespace {
// Declared ahead because the command entry below stores this function's address, while its body
// has to follow the helpers it calls.
base::Error runCheck(const Context& ctx, const Args& a, int& status);
}  // namespace

// Stands outside the unnamed namespace because the command table in explore/cli.cc takes its
// address. Except for jobs, which is read through JobsFor, the option names here are repeated as
// plain strings in the FindOption calls below, so a rename has to be made in both places.
const Command kCheckCommand{
    .name = "check",
    .usage = "check explorer --depth N [flags]",
    .summary = "search every walk of the explorer up to N steps, breadth first, for each failure's shortest walk",
    .options = {{"depth", "N", "steps to search from the explorer's starting cluster (1 to 64)"},
                {"jobs", "N", "threads to search on (default: every core)"},
                {"max-states", "N", "stop once N distinct states are found (default: no bound)"},
                {"max-memory", "MIB",
                 "stop once the search's tables and stored states take MIB mebibytes (default: no bound)"},
                {"identity", "explorer|full",
                 "how states are told apart: explorer (the default) by what a later step or check can read, full "
                 "by every field, past included (more states, the same failures at the same depths)"},
                {"symmetry", "",
                 "count a state and its mirror (the two replicas' names traded) once, and report each failure's "
                 "mirror beside it: fewer states, the same failures at the same depths (measured to depth 6)"},
                {"variant", "NAME[,NAME]",
                 "search under these protocol variants (clusterexplore variants lists them); the report's first "
                 "line and the counterexample files name them"},
                {"check", "none",
                 "only none: progress is refused, as its quiet phase ends a walk and the search has no last step"},
                {"temp-dir", "DIR",
                 "keep the states still to expand on disk in DIR, in files unlinked as they are made, so that "
                 "nothing is left there however the search ends (default: the system's temporary folder, TMPDIR)"},
                {"mpi", "",
                 "spread the search over the processes of an MPI run (start it under mpirun or srun): each "
                 "process owns a share of the states and searches on --jobs threads; only the first process "
                 "prints and writes files, and each prints per-depth figures on standard error"},
                {"output", "DIR", "write each failure's shortest walk into DIR as a counterexample file (also -o DIR)"},
                {"fail-on-refusal", "",
                 "exit 1 also when the model only refused a step (by default only a broken property does)"}},
    .takesKnobs = false,
    .notes =
        "States are told apart by a 64-bit fingerprint of what a later step or check can read of the\n"
        "cluster state (--identity full: of all of it). The table's times\n"
        "and rates vary; the rest of the report is the same for any --jobs, and under --mpi for any\n"
        "number of processes (mpirun -np 4 clusterexplore check explorer --depth 7 --mpi).\n",
    .run = runCheck};

namespace {

// "1-invariant-violation.cex": the failure's number in the report and its class;
// the suffix a corpus reads, so -o DIR is a corpus folder as it stands.
std::string failureFileName(std::size_t n, const Signature& s) {
  // The number keeps two failures of the same class from sharing a file name. Spaces in the class
  // text become hyphens, so "2-a b.cex" ends up as "2-a-b.cex".
  std::string name = base::Sprintf("%d-%s.cex", n, s.Class.String());
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

// --variant and --check, read as the workload's knobs so that they take
// and refuse what a sweep's do. Errors: the knobs'; --check progress, which
// would ask for a quiet phase after every walk and is not searched.
base::Error rulesFor(const Workload& w, const Args& a, distsim::VariantSet& variants) {
  // Starts from the workload's defaults, so a flag that is absent leaves its knob as a sweep would
  // have it.
  Knobs k = DefaultKnobs(w);
  if (const std::string* v = FindOption(a, "variant")) {
    if (base::Error err = SetKnob(w, "variant", *v, k)) return err;
  }
  if (const std::string* c = FindOption(a, "check")) {
    if (base::Error err = SetKnob(w, "check", *c, k)) return err;
  }
  // Tests the resulting knob and not the flag's text, so a progress check is refused whether it
  // came from --check or from the defaults.
  if (k.Rules.CheckProgress) {
    return base::Errorf("--check progress: check searches for safety violations only "
                        "(sweep explorer --check progress checks progress)");
  }
  // Written only once both flags are accepted; after an error the caller's set is unchanged.
  variants = k.Rules.Variants;
  return {};
}

// A null mpi means a search in this process alone. The pointer is borrowed: runCheck owns the
// object and keeps it until this returns.
base::Error runCheckOn(const Context& ctx, const Args& a, int& status, const MpiProcess* mpi);

// Under --mpi MPI is started first, and only its first process speaks: the
// others share its status, and say nothing of the errors they share.
base::Error runCheck(const Context& ctx, const Args& a, int& status) {
  // The flag carries no value; its presence alone selects MPI.
  if (FindOption(a, "mpi") == nullptr) return runCheckOn(ctx, a, status, nullptr);
  auto [mpi, err] = MpiProcess::Start();
  if (err) return err;
  err = runCheckOn(ctx, a, status, mpi.get());
  // Returning the error would make RunCommandLine print a line in this process too. Setting the
  // status instead gives the same exit status, kExitUsage, that the first process gets from its
  // returned error.
  if (err && mpi->Rank() != 0) {
    status = kExitUsage;
    return {};
  }
  return err;
}

base::Error runCheckOn(const Context& ctx, const Args& a, int& status, const MpiProcess* mpi) {
  // True for a lone process and for the first MPI process. It guards output and files only; steps
  // that the processes take together must stay outside it.
  const bool speak = mpi == nullptr || mpi->Rank() == 0;
  const auto print = [&ctx, speak](const std::string& text) {
    if (speak) ctx.Print(text);
  };
  if (a.positional.empty()) return base::Errorf("missing WORKLOAD (see clusterexplore check --help)");
  if (a.positional.size() > 1) return base::Errorf("unexpected argument %q", a.positional[1]);
  const Workload* w = ctx.catalog.Find(a.positional[0]);
  // Compares the model's address, so a workload qualifies by what it runs, whatever its name in
  // the catalogue.
  if (w == nullptr || w->Runs != &kExplorerModel) {
    return base::Errorf("check searches the explorer's walks: %q is not an explorer workload", a.positional[0]);
  }
  CheckOptions limits;
  const std::string* depth = FindOption(a, "depth");
  if (depth == nullptr) return base::Errorf("missing --depth N");
  if (base::Error err = ParseIntFlag("depth", *depth, 1, kMaxCheckDepth, limits.Depth)) return err;
  if (base::Error err = JobsFor(a, limits.Jobs)) return err;
  if (const std::string* m = FindOption(a, "max-states")) {
    if (base::Error err = ParseIntFlag<std::int64_t>("max-states", *m, 1, INT64_MAX, limits.MaxStates)) return err;
  }
  if (const std::string* m = FindOption(a, "max-memory")) {
    std::uint64_t mebibytes = 0;
    // The upper bound keeps the shift below from overflowing: 2^40 mebibytes shifted by 20 is 2^60
    // bytes, which fits in 64 bits. For example, 512 becomes 536870912.
    if (base::Error err = ParseIntFlag<std::uint64_t>("max-memory", *m, 1, std::uint64_t{1} << 40, mebibytes)) {
      return err;
    }
    limits.MaxMemoryBytes = mebibytes << 20;
  }
  if (const std::string* id = FindOption(a, "identity")) {
    if (*id == "full") {
      limits.Identity = distsim::StateIdentity::Full;
    } else if (*id != "explorer") {
      // An explicit "explorer" passes both tests and leaves the identity at its initial value,
      // just as omitting the flag does.
      return base::Errorf("invalid --identity %q: want explorer or full", *id);
    }
  }
  if (base::Error err = rulesFor(*w, a, limits.Variants)) return err;
  const std::string* dir = FindOption(a, "output");
  // The flag's minimum is 1, so any --max-states that was accepted is caught here.
  if (mpi != nullptr && limits.MaxStates > 0) {
    return base::Errorf("--max-states is not available with --mpi (--max-memory bounds each process)");
  }
  if (dir != nullptr) {
    // Only the first process prepares the folder; the others bring an empty error. Each one then
    // goes on with what Agree returns, not with its own result. Doing this before the search means
    // an unusable folder ends the command before any depth is searched.
    base::Error err = speak ? OutputFolder(*dir) : base::Error();
    if (mpi != nullptr) err = mpi->Agree(err);
    if (err) return err;
  }

  // Under no variant the line is the one it always was.
  std::string flag, under;
  if (!limits.Variants.Empty()) {
    const std::string names = distsim::FormatVariants(limits.Variants);
    flag = " --variant " + names;
    under = ", under " + names;
  }
  print(base::Sprintf("check %s --depth %d%s: every walk of up to %d steps from the explorer's starting cluster%s\n",
                          w->Name, limits.Depth, flag, limits.Depth, under));
  print(FormatDepthHeader());
  // Pushes the heading out before the search, which may run long before its first row.
  std::fflush(ctx.out);
  if (const std::string* t = FindOption(a, "temp-dir")) limits.TempDir = *t;
  limits.Symmetry = FindOption(a, "symmetry") != nullptr;
  // The first SIGINT or SIGTERM stops the search as a bound would: the
  // depths it finished are reported and their failures written.
  std::pair<CheckResult, base::Error> searched;
  {
    const base::InterruptScope interrupt;
    limits.Interrupt = &interrupt.Flag();
    // Flushes after each row, so the table grows as depths finish even when the output is a pipe
    // or a file.
    const DepthDone printRow = [&ctx](const DepthStats& d) {
      ctx.Print(FormatDepthRow(d));
      std::fflush(ctx.out);
    };
    if (mpi != nullptr) {
      // The per-process figures go to the error stream and are not held back by speak, which keeps
      // them out of the report on standard output.
      searched = CheckExplorerMpi(*mpi, limits, printRow, [&ctx](const MpiDepthStats& s) {
        std::fputs(FormatMpiDepthStats(s).c_str(), ctx.err);
        std::fflush(ctx.err);
      });
    } else {
      searched = CheckExplorer(limits, printRow);
    }
    // The pointer came from the scope object, which ends at the next brace, so it is cleared while
    // still valid.
    limits.Interrupt = nullptr;
  }
  auto& [result, err] = searched;
  if (err) return err;
  struct rusage usage {};
  // Linux gives the peak resident size in kibibytes, so 2048 becomes 2097152 bytes. If the call
  // fails the figure is 0.
  std::uint64_t resident =
      ::getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<std::uint64_t>(usage.ru_maxrss) * 1024 : 0;
  // Over MPI: every process's threads, and the largest process.
  if (mpi != nullptr) resident = mpi->Max(resident);
  // The job count is per process: 4 jobs on 3 processes are reported as 12 threads.
  print(FormatCheckSummary(result, limits.Jobs * (mpi != nullptr ? mpi->Size() : 1), resident));
  if (!result.Failures.empty())
    print(base::Sprintf("\nshortest failures: %d signatures\n", result.Failures.size()));
  bool violated = false;
  bool refused = false;
  for (std::size_t i = 0; i < result.Failures.size(); ++i) {
    const ShortestFailure& f = result.Failures[i];
    (f.Signature.BreaksProperty() ? violated : refused) = true;
    // Skips only the printing and writing. The flags are set before this, so the silent processes
    // reach the same status as the first.
    if (!speak) continue;
    auto [cex, cexErr] = CounterexampleOf(f, *w, limits.Variants);
    if (cexErr) return cexErr;
    ctx.Print(base::Sprintf("\n%d. %s\n   shortest walk: %d steps; %d failing transitions in the depths searched\n",
                            i + 1, f.Signature.String(), f.Depth, f.Count));
    const std::string text = FormatCounterexample(cex);
    // Without a folder the counterexample becomes part of the report itself; with one, the report
    // names the file instead.
    if (dir == nullptr) {
      ctx.Print("\n" + text);
      continue;
    }
    const std::string path = *dir + "/" + failureFileName(i + 1, f.Signature);
    if (base::Error writeErr = base::WriteOutput(path, text)) return writeErr;
    // The path is quoted for the shell only inside the replay command. The program's name was
    // already quoted when RunCommandLine built the context.
    ctx.Print(base::Sprintf("   saved to %s; replay with: %s replay --file %s\n", path, ctx.program, ShellWord(path)));
  }
  // A broken property fails the run with or without the flag. With refusals alone the status is
  // kExitPass, or kExitFail under --fail-on-refusal.
  status = violated || (refused && FindOption(a, "fail-on-refusal") != nullptr) ? kExitFail : kExitPass;
  // "Inside" means the last depth was cut short: stopped during depth 7 with 6 finished, the line
  // says inside depth 7 and claims walks of up to 6 steps.
  if (result.Signal != 0) {
    if (speak) {
      std::fprintf(ctx.err,
                   "clusterexplore: interrupted by %s %s depth %d: the report covers every walk of up to %d steps\n",
                   result.Signal == SIGTERM ? "SIGTERM" : "SIGINT", result.Depths.back().Complete ? "after" : "inside",
                   result.Depths.back().Depth, result.CompleteDepth);
    }
    // Replaces the verdict set above, even a violation, so the caller can tell a stopped search
    // from a finished one. SIGINT, which is 2, gives kExitSignal + 2.
    status = kExitSignal + result.Signal;
  }
  // Failures found are not an error here: they travel in status, which RunCommandLine returns only
  // if the output was also written in full.
  return {};
}

}  // namespace
}  // namespace explore
