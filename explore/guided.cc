#include "explore/guided.h"

#include <algorithm>


#include "base/format.h"
#include "base/parallel.h"
#include "base/rand.h"
#include "distsim/explorer.h"
#include "explore/run.h"

namespace explore {
namespace {

// Plain runs handed to the threads at once: they do not read the pool, so
// only the stop flag's latency bounds them.
constexpr std::int64_t kPlainChunk = 1024;

// A run that reached something new: what its walk drew, and the bound of
// each draw, so that a mutation draws a value the walk could have drawn.
struct PoolEntry {
  std::vector<int> Tape;
  std::vector<int> Bounds;
  std::int64_t Weight = 1;  // how often it is mutated, relative to the others: what it added
};

// A new role x event or fence key counts as this many new states: it is
// far rarer, and a walk that reaches one has reached another kind of step.
constexpr std::int64_t kKeyWeight = 8;

// One run to make: a seed's own walk (an empty tape), or a mutated tape.
struct Input {
  std::int64_t Position = 0;
  std::vector<int> Tape;
  bool Mutated = false;
};

// What one walk came to.
struct Walked {
  SeedOutcome Outcome;
  RunCoverage Covered;
  std::vector<int> Tape;
  std::vector<int> Bounds;
};

Walked walk(const Knobs& k, std::int64_t seed, const std::vector<int>& tape) {
  TapeThenSeedDraws draws(tape, seed);
  ExplorerCoverage watch;
  auto [result, err] = distsim::RunExplorerFromDraws(seed, k.Steps, draws, &watch, k.Rules);
  Verdict v = ExplorerVerdict(*result, err);
  Walked out;
  out.Outcome.Seed = seed;
  out.Outcome.Failed = v.Failed;
  out.Outcome.Signature = std::move(v.Signature);
  out.Outcome.Message = std::move(v.Message);
  out.Outcome.Index = v.Index;
  out.Outcome.Why.Property = std::move(v.Why.Property);
  out.Outcome.Why.Facts = std::move(v.Why.Facts);
  out.Covered = watch.Take();
  out.Tape = draws.Consumed();
  out.Bounds = draws.Bounds();
  return out;
}

// Gives draw i of t another value below its bound; a draw with one choice
// stays.
void changeDraw(std::vector<int>& t, const std::vector<int>& bounds, std::size_t i, base::Rand& g) {
  const int bound = bounds[i];
  if (bound > 1) t[i] = (t[i] + 1 + g.Intn(bound - 1)) % bound;
}

// The ways a tape is mutated. Each keeps a part of a walk that reached
// something new and changes the rest.
enum class Mutation {
  FewDraws,   // one to four draws changed, the rest of the tape kept: a near neighbour
  ManyDraws,  // up to kManyDrawsMax draws changed: the walk's shape, new details
  Regrow,     // cut at a random draw; the seed's generator grows the rest
  Splice,     // the start of the tape, then the end of another entry's tape
};

// How often each mutation is drawn, out of the sum of the column. Changing
// many draws of a walk that added states reached the most new states per
// run (docs/check.md, "Guided sweeps"); the others keep a prefix whole and
// so look near a find rather than away from it.
struct MutationRow {
  Mutation Kind;
  int Weight;
};
constexpr MutationRow kMutations[] = {
    {Mutation::FewDraws, 2},
    {Mutation::ManyDraws, 5},
    {Mutation::Regrow, 2},
    {Mutation::Splice, 1},
};
constexpr int kFewDrawsMax = 4;
constexpr int kManyDrawsMax = 32;

Mutation drawMutation(base::Rand& g) {
  int sum = 0;
  for (const MutationRow& row : kMutations) sum += row.Weight;
  int at = g.Intn(sum);
  for (const MutationRow& row : kMutations) {
    if (at < row.Weight) return row.Kind;
    at -= row.Weight;
  }
  return kMutations[0].Kind;
}

std::vector<int> mutate(const PoolEntry& a, const PoolEntry& b, base::Rand& g) {
  const std::size_t n = a.Tape.size();
  if (n == 0) return {};
  const int size = static_cast<int>(std::min<std::size_t>(n, INT32_MAX));
  std::vector<int> t;
  const auto changeSome = [&](int most) {
    t = a.Tape;
    const int times = 1 + g.Intn(most);
    for (int i = 0; i < times; ++i) changeDraw(t, a.Bounds, static_cast<std::size_t>(g.Intn(size)), g);
  };
  switch (drawMutation(g)) {
    case Mutation::FewDraws:
      changeSome(kFewDrawsMax);
      break;
    case Mutation::ManyDraws:
      changeSome(kManyDrawsMax);
      break;
    case Mutation::Regrow:
      t.assign(a.Tape.begin(), a.Tape.begin() + g.Intn(size));
      break;
    case Mutation::Splice: {
      const auto cut = static_cast<std::ptrdiff_t>(g.Intn(size));
      const auto from = static_cast<std::ptrdiff_t>(
          g.Intn(static_cast<int>(std::min<std::size_t>(b.Tape.size() + 1, INT32_MAX))));
      t.assign(a.Tape.begin(), a.Tape.begin() + cut);
      t.insert(t.end(), b.Tape.begin() + from, b.Tape.end());
      break;
    }
  }
  return t;
}

// The guide's generator: seeded by the seed list and the prefix, so that two
// guided sweeps of one budget mutate alike, and apart from any walk's own.
base::Rand guideFor(const SeedSet& seeds, std::int64_t prefix) {
  const std::uint64_t h = Fnv1a64(base::Sprintf("guided sweep %s prefix %d", seeds.Text(), prefix));
  return base::Rand(static_cast<std::int64_t>(h & (~std::uint64_t{0} >> 1)));
}

}  // namespace

std::int64_t DefaultGuidedPrefix(std::int64_t budget) { return budget <= 0 ? 0 : std::max<std::int64_t>(1, budget / 20); }

GuidedResult GuidedSweep(const Knobs& k, const SeedSet& seeds, const GuidedOptions& o, Progress& progress,
                         const std::function<void(GuidedFailure&)>& onFailure) {
  GuidedResult r;
  const std::int64_t budget = seeds.size();
  const std::int64_t prefix = std::clamp<std::int64_t>(o.Prefix, 0, budget);
  progress.Total.store(budget);
  base::Rand guide = guideFor(seeds, prefix);
  std::vector<PoolEntry> pool;
  const auto stopped = [&o] { return o.Stop != nullptr && o.Stop->load() != 0; };

  // Folds one finished run in, in run order: coverage, the pool, failures.
  const auto fold = [&](Input& in, Walked& out) {
    const CoverageAdded added = r.Covered.Add(out.Covered);
    ++r.Runs;
    r.Mutated += in.Mutated ? 1 : 0;
    progress.Done.fetch_add(1);
    if (out.Outcome.Failed) {
      // A failing walk stays out of the pool: it ends at its failure, and
      // its mutations would mostly find that failure again.
      progress.Failed.fetch_add(1);
      GuidedFailure f{in.Position, std::move(out.Outcome), in.Mutated, std::move(out.Tape)};
      onFailure(f);
      return;
    }
    if (added.States == 0 && added.Keys == 0) return;
    ++r.Admitted;
    PoolEntry e{std::move(out.Tape), std::move(out.Bounds), added.States + kKeyWeight * added.Keys};
    if (static_cast<std::int64_t>(pool.size()) < kGuidedPoolMax) {
      pool.push_back(std::move(e));
    } else {
      pool[static_cast<std::size_t>(guide.Intn(static_cast<int>(pool.size())))] = std::move(e);
    }
  };

  std::int64_t next = 0;
  while (next < budget && !stopped()) {
    // A generation's inputs come from the pool as it stands now.
    std::vector<Input> gen;
    if (next < prefix || pool.empty()) {
      const std::int64_t end = next < prefix ? std::min(prefix, next + kPlainChunk) : next + 1;
      for (; next < end; ++next) gen.push_back({next, {}, false});
    } else {
      // Entries are drawn in proportion to their weight: a walk that added
      // much is mutated often.
      std::vector<std::int64_t> upTo;  // upTo[i]: the weights of entries 0..i
      std::int64_t sum = 0;
      for (const PoolEntry& e : pool) upTo.push_back(sum += e.Weight);
      const auto pick = [&]() -> const PoolEntry& {
        const std::int64_t at = guide.Int63n(sum);
        const auto it = std::upper_bound(upTo.begin(), upTo.end(), at);
        return pool[static_cast<std::size_t>(it - upTo.begin())];
      };
      const std::int64_t end = std::min(budget, next + kGuidedGeneration);
      for (; next < end; ++next) {
        const PoolEntry& a = pick();
        const PoolEntry& b = pick();
        gen.push_back({next, mutate(a, b, guide), true});
      }
    }
    const std::int64_t count = static_cast<std::int64_t>(gen.size());
    const std::int64_t folded = base::ForEachInOrder<Walked>(
        count, o.Jobs,
        [&](std::int64_t i, int) {
          const Input& in = gen[static_cast<std::size_t>(i)];
          return walk(k, seeds.At(in.Position), in.Tape);
        },
        [&](std::int64_t i, Walked& out) {
          fold(gen[static_cast<std::size_t>(i)], out);
          return !stopped();
        });
    if (folded < count) break;
  }
  r.Pool = static_cast<std::int64_t>(pool.size());
  r.Interrupted = r.Runs < budget;
  return r;
}

std::pair<Counterexample, base::Error> GuidedCounterexample(const Workload& w, const Knobs& k,
                                                            const GuidedFailure& f) {
  // One replay, watched: each step's draws and its line.
  struct Steps final : distsim::StepObserver {
    std::vector<std::vector<int>> draws;
    std::vector<std::string> notes;
    void OnStep(const distsim::StepReport& r) override {
      draws.emplace_back(r.Draws.begin(), r.Draws.end());
      notes.push_back(StepLine(r.Step));
    }
  } steps;
  const std::int64_t seed = f.Outcome.Seed;
  const ExplorerRun run = ReplayExplorer(seed, k.Steps, f.Draws, &steps, k.Rules);
  const Verdict v = ExplorerVerdict(*run.Result, run.Err);
  Counterexample c;
  if (!v.Failed || v.Signature != f.Outcome.Signature) {
    return {c, base::Errorf("the draws of seed %d no longer fail as %s", seed, f.Outcome.Signature.String())};
  }
  c.W = &w;
  c.K = k;
  c.Seed = seed;
  c.Expect = v.Signature;
  c.Draws = std::move(steps.draws);
  c.Notes = std::move(steps.notes);
  return {std::move(c), base::Error{}};
}

}  // namespace explore
