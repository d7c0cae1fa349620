#include "explore/check.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>

#include "base/format.h"
#include "distsim/explorer.h"
#include "distsim/fingerprint.h"
#include "distsim/invariants.h"
#include "explore/run.h"

namespace explore {
namespace {

// ---- One step's draws in a path entry ----------------------------------------
//
// A count in the low 4 bits, then up to kPackedDraws values of kDrawBits
// bits each: an explorer step makes at most three draws, each below the
// number of members, blocks, candidates or snapshots (one per step at most).

constexpr int kDrawBits = 10;
constexpr std::size_t kPackedDraws = 6;

bool packDraws(const std::vector<int>& draws, std::uint64_t& out) {
  if (draws.size() > kPackedDraws) return false;
  std::uint64_t v = draws.size();
  for (std::size_t i = 0; i < draws.size(); ++i) {
    if (draws[i] < 0 || draws[i] >= (1 << kDrawBits)) return false;
    v |= static_cast<std::uint64_t>(draws[i]) << (4 + kDrawBits * i);
  }
  out = v;
  return true;
}

std::vector<int> unpackDraws(std::uint64_t v) {
  std::vector<int> out(v & 0xf);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int>((v >> (4 + kDrawBits * i)) & ((1u << kDrawBits) - 1));
  }
  return out;
}

// A transition's place in breadth-first order: the index of the state it
// leaves (in its depth's order) and the choice's ordinal among that state's.
constexpr int kOrdinalBits = 16;
std::uint64_t transitionKey(std::size_t parent, std::uint64_t ordinal) {
  return (static_cast<std::uint64_t>(parent) << kOrdinalBits) | ordinal;
}

// ---- Enumerating the choices of one step ---------------------------------------
//
// Every choice of a step is one list of draw values. The step is run again
// for each: draws follow a prefix and are 0 past it, and each value and bound
// is noted; Next moves to the following list in odometer order (the last
// draw that can still grow grows, the draws after it start again from 0,
// and their bounds are learnt by the next run). From one state, equal
// earlier draws give equal later bounds, so this visits each list once.
class choiceDraws final : public distsim::RandomDraws {
 public:
  void Restart() { prefix_.clear(); }
  void Begin() {
    values_.clear();
    bounds_.clear();
  }
  int Intn(int n) override {
    const std::size_t i = values_.size();
    const int v = i < prefix_.size() ? prefix_[i] : 0;
    values_.push_back(v);
    bounds_.push_back(n);
    return v;
  }
  bool Next() {
    for (std::size_t i = values_.size(); i-- > 0;) {
      if (values_[i] + 1 < bounds_[i]) {
        prefix_.assign(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        ++prefix_[i];
        return true;
      }
    }
    return false;
  }
  const std::vector<int>& Values() const { return values_; }

 private:
  std::vector<int> prefix_;
  std::vector<int> values_;
  std::vector<int> bounds_;
};

// ---- The states seen -----------------------------------------------------------

// An open-addressing table keyed by fingerprint (0 marks a free slot; the
// search stores fingerprint 0 as 1), with a value per slot unless V is empty.
template <typename V>
class fpTable {
 public:
  // The value of fp, inserted (value-initialised) when absent; added says which.
  V* Insert(std::uint64_t fp, bool& added) {
    if ((size_ + 1) * 4 > keys_.size() * 3) grow();
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t i = fp & mask;; i = (i + 1) & mask) {
      if (keys_[i] == fp) {
        added = false;
        return value(i);
      }
      if (keys_[i] == 0) {
        keys_[i] = fp;
        ++size_;
        added = true;
        return value(i);
      }
    }
  }
  V* Find(std::uint64_t fp) {
    if (keys_.empty()) return nullptr;
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t i = fp & mask;; i = (i + 1) & mask) {
      if (keys_[i] == fp) return value(i);
      if (keys_[i] == 0) return nullptr;
    }
  }
  std::size_t Bytes() const { return keys_.capacity() * (sizeof(std::uint64_t) + (kHasValues ? sizeof(V) : 0)); }
  void Clear() {
    keys_ = {};
    values_ = {};
    size_ = 0;
  }

 private:
  static constexpr bool kHasValues = !std::is_empty_v<V>;
  V* value(std::size_t i) {
    if constexpr (kHasValues) {
      return &values_[i];
    } else {
      return &none_;
    }
  }
  void grow() {
    std::vector<std::uint64_t> keys(keys_.empty() ? 64 : keys_.size() * 2, 0);
    std::vector<V> values(kHasValues ? keys.size() : 0);
    const std::size_t mask = keys.size() - 1;
    for (std::size_t j = 0; j < keys_.size(); ++j) {
      if (keys_[j] == 0) continue;
      std::size_t i = keys_[j] & mask;
      while (keys[i] != 0) i = (i + 1) & mask;
      keys[i] = keys_[j];
      if constexpr (kHasValues) values[i] = values_[j];
    }
    keys_.swap(keys);
    values_.swap(values);
  }

  std::vector<std::uint64_t> keys_;
  std::vector<V> values_;
  std::size_t size_ = 0;
  V none_{};
};

struct nothing {};

// The first transition (in breadth-first order) that reached a state of the
// depth being searched.
struct claim {
  std::uint64_t key = 0;    // transitionKey
  std::uint64_t draws = 0;  // its draws, packed
};

// Every fingerprint seen, in shards chosen by the top bits so that jobs
// rarely wait for one another; and, for the depth being searched, each new
// state's first transition.
class seenStates {
 public:
  // Notes fp, reached by transition key with draws; with claims, keeps the
  // smallest key of a state first seen at this depth. Adds any growth of the
  // tables to bytes. True when fp is new.
  bool Add(std::uint64_t fp, std::uint64_t key, std::uint64_t draws, bool claims,
           std::atomic<std::uint64_t>& bytes) {
    shard& s = shards_[fp >> (64 - kShardBits)];
    std::lock_guard<std::mutex> lock(s.mu);
    const std::size_t before = s.seen.Bytes() + s.claims.Bytes();
    bool added = false;
    s.seen.Insert(fp, added);
    if (claims) {
      if (added) {
        bool fresh = false;
        *s.claims.Insert(fp, fresh) = claim{key, draws};
      } else if (claim* c = s.claims.Find(fp); c != nullptr && key < c->key) {
        *c = claim{key, draws};
      }
    }
    const std::size_t after = s.seen.Bytes() + s.claims.Bytes();
    if (after != before) bytes.fetch_add(after - before, std::memory_order_relaxed);
    return added;
  }
  // The claim of a state first seen at this depth. REQUIRES: no job runs.
  claim Claimed(std::uint64_t fp) {
    const claim* c = shards_[fp >> (64 - kShardBits)].claims.Find(fp);
    return c != nullptr ? *c : claim{};
  }
  // Forgets the claims; returns the bytes freed. REQUIRES: no job runs.
  std::size_t ClearClaims() {
    std::size_t freed = 0;
    for (shard& s : shards_) {
      freed += s.claims.Bytes();
      s.claims.Clear();
    }
    return freed;
  }

 private:
  static constexpr int kShardBits = 8;
  struct alignas(64) shard {
    std::mutex mu;
    fpTable<nothing> seen;
    fpTable<claim> claims;
  };
  std::array<shard, std::size_t{1} << kShardBits> shards_;
};

std::uint64_t fingerprintOf(std::string_view bytes) {
  const std::uint64_t fp = distsim::FingerprintBytes(bytes);
  return fp == 0 ? 1 : fp;
}

// ---- The states of one depth ---------------------------------------------------

struct stateRef {
  std::uint32_t arena = 0;  // which job's bytes
  std::uint32_t size = 0;
  std::uint64_t offset = 0;
};

// The states of one depth still to expand, in breadth-first order.
struct frontier {
  std::vector<std::string> arenas;
  std::vector<stateRef> states;
  std::string_view At(std::size_t i) const {
    const stateRef& r = states[i];
    return std::string_view(arenas[r.arena]).substr(r.offset, r.size);
  }
  std::uint64_t Bytes() const {
    std::uint64_t n = states.capacity() * sizeof(stateRef);
    for (const std::string& a : arenas) n += a.capacity();
    return n;
  }
};

// What one job found at one depth.
struct madeState {
  std::uint64_t fp = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};
struct failureSeen {
  explore::Signature signature;
  std::uint64_t key = 0;
  std::uint64_t draws = 0;
  std::int64_t count = 0;
};
// Step kinds counted apart: more than the explorer has.
constexpr std::size_t kStepKinds = 16;

struct jobOut {
  std::string bytes;             // new states, back to back
  std::vector<madeState> made;   // where each lies in bytes
  DepthStats stats;              // counts only
  std::map<std::string, failureSeen> failures;  // by class and text
  // Transitions by the step's first draw (its kind), with the kind's name.
  std::array<std::int64_t, kStepKinds> byKind{};
  std::array<std::string, kStepKinds> kindNames;
  base::Error err;
};

// One depth's work, shared by its jobs.
struct depthWork {
  const frontier* from = nullptr;
  int depth = 0;       // of the states being made
  bool store = false;  // keep new states: a depth follows
  const CheckOptions* limits = nullptr;
  seenStates* seen = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> expanded{0};  // states whose every choice was tried
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t>* distinct = nullptr;
  std::atomic<std::uint64_t>* tables = nullptr;  // the seen tables, over the whole search
  std::uint64_t frontierBytes = 0;                // the states being expanded
  std::atomic<std::uint64_t> made{0};            // the new states the jobs hold
  std::uint64_t Bytes() const { return tables->load(std::memory_order_relaxed) + frontierBytes + made.load(); }
  std::mutex mu;
  std::string stopped;  // guarded by mu: the bound that stopped the depth
  void Stop(std::string why) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopped.empty()) stopped = std::move(why);
    stop.store(true);
  }
};

// States a job takes from a depth at a time: enough to keep the shared
// counter cold, few enough that the jobs end a depth together.
constexpr std::size_t kChunk = 16;

std::string signatureKey(const Signature& s) { return s.Class.String() + '\n' + s.Text; }

base::Error noteFailure(jobOut& out, Signature signature, std::uint64_t key, const std::vector<int>& draws) {
  std::uint64_t packed = 0;
  if (!packDraws(draws, packed)) return base::Errorf("a step made %d draws, more than a path entry holds", draws.size());
  auto [it, added] = out.failures.try_emplace(signatureKey(signature));
  failureSeen& f = it->second;
  if (added || key < f.key) {
    f.key = key;
    f.draws = packed;
  }
  if (added) f.signature = std::move(signature);
  ++f.count;
  return {};
}

std::string mib(std::uint64_t bytes) { return base::Sprintf("%d MiB", (bytes + (1u << 20) - 1) >> 20); }

// Expands states of work.from, kChunk at a time, until none is left or the
// depth is stopped.
void expand(depthWork& work, jobOut& out) {
  distsim::Cluster parent;
  distsim::Cluster c;
  choiceDraws draws;
  const distsim::Checker checker(distsim::ExplorerChecks());
  std::vector<distsim::Violation> found;
  std::string buf;
  const std::size_t n = work.from->states.size();
  std::uint64_t accounted = 0;  // of out's memory, already added to work.made
  const auto fail = [&](base::Error err) {
    out.err = std::move(err);
    work.Stop("an error");
  };
  for (;;) {
    if (work.stop.load(std::memory_order_relaxed)) return;
    const std::size_t begin = work.next.fetch_add(kChunk);
    if (begin >= n) return;
    for (std::size_t i = begin; i < std::min(begin + kChunk, n); ++i) {
      const std::string_view parentBytes = work.from->At(i);
      if (base::Error err = distsim::DecodeState(parentBytes, parent, work.limits->Identity)) return fail(err);
      draws.Restart();
      std::uint64_t ordinal = 0;
      // Whether c still holds the parent's state: a choice that changed
      // nothing (a link restored that was up, a node started that ran)
      // leaves it so, and the next choice need not copy the parent again.
      bool pristine = false;
      do {
        if (ordinal >> kOrdinalBits != 0) return fail(base::Errorf("a state has more than %d choices", 1 << kOrdinalBits));
        const std::uint64_t key = transitionKey(i, ordinal++);
        if (!pristine) c.AssignFrom(parent);
        pristine = false;
        draws.Begin();
        auto [step, err] = distsim::RunExplorerStep(c, draws, work.depth - 1);
        ++out.stats.Transitions;
        if (const auto kind = static_cast<std::size_t>(draws.Values().front()); kind < kStepKinds) {
          if (out.byKind[kind]++ == 0) out.kindNames[kind] = step.Event.String();
        }
        if (err) {
          ++out.stats.Refusals;
          const distsim::StepRefusal refusal = distsim::RefusalOf(c, step, err);
          if (base::Error e = noteFailure(out, ExplorerSignature(nullptr, &refusal, err.Message()), key,
                                          draws.Values())) {
            return fail(e);
          }
          continue;
        }
        found.clear();
        checker.CheckFull(distsim::CheckInput{c}, found, true);
        if (!found.empty()) {
          ++out.stats.Violations;
          if (base::Error e = noteFailure(out, ExplorerSignature(&found.front(), nullptr, ""), key, draws.Values())) {
            return fail(e);
          }
          continue;
        }
        ++out.stats.States;
        buf.clear();
        distsim::EncodeState(c, buf, work.limits->Identity);
        pristine = buf == parentBytes;
        const std::uint64_t fp = fingerprintOf(buf);
        std::uint64_t packed = 0;
        if (!packDraws(draws.Values(), packed)) {
          return fail(base::Errorf("a step made %d draws, more than a path entry holds", draws.Values().size()));
        }
        if (work.seen->Add(fp, key, packed, work.store, *work.tables)) {
          work.distinct->fetch_add(1, std::memory_order_relaxed);
          if (work.limits->OnState) work.limits->OnState(work.depth, fp);
          if (work.store) {
            out.made.push_back(madeState{fp, out.bytes.size(), static_cast<std::uint32_t>(buf.size())});
            out.bytes += buf;
          }
        }
      } while (draws.Next());
    }
    work.expanded.fetch_add(std::min(begin + kChunk, n) - begin);
    const std::uint64_t held = out.bytes.capacity() + out.made.capacity() * sizeof(madeState);
    work.made.fetch_add(held - accounted, std::memory_order_relaxed);
    accounted = held;
    const CheckOptions& l = *work.limits;
    if (l.MaxStates > 0 && work.distinct->load(std::memory_order_relaxed) >= l.MaxStates) {
      work.Stop(base::Sprintf("the bound of %d distinct states", l.MaxStates));
    }
    if (l.MaxMemoryBytes > 0 && work.Bytes() >= l.MaxMemoryBytes) {
      work.Stop("the memory bound of " + mib(l.MaxMemoryBytes));
    }
  }
}

// How each stored state was first reached: per depth, per state (in the
// depth's order), the index of its parent in the depth before and its
// step's draws, packed.
struct paths {
  std::vector<std::vector<std::uint32_t>> parents{{0}};
  std::vector<std::vector<std::uint64_t>> draws{{0}};

  // The walk of a transition of `depth`: the draws of the steps that led to
  // its parent, then its own.
  std::vector<std::vector<int>> WalkOf(int depth, std::uint64_t key, std::uint64_t lastDraws) const {
    std::vector<std::vector<int>> walk(static_cast<std::size_t>(depth));
    walk[static_cast<std::size_t>(depth) - 1] = unpackDraws(lastDraws);
    std::uint64_t at = key >> kOrdinalBits;
    for (int d = depth - 1; d >= 1; --d) {
      const auto level = static_cast<std::size_t>(d);
      walk[level - 1] = unpackDraws(draws[level][at]);
      at = parents[level][at];
    }
    return walk;
  }
};

// Adds what the jobs of `depth` found to res: counts to the signatures met
// before, and each signature first met here with its earliest walk,
// whichever job found it, in breadth-first order.
void foldFailures(std::vector<jobOut>& outs, int depth, const paths& p, std::map<std::string, std::size_t>& known,
                  CheckResult& res) {
  std::map<std::string, failureSeen> fresh;
  for (jobOut& o : outs) {
    for (auto& [name, f] : o.failures) {
      auto k = known.find(name);
      if (k != known.end()) {
        res.Failures[k->second].Count += f.count;
        continue;
      }
      auto [it, added] = fresh.try_emplace(name, f);
      if (added) continue;
      it->second.count += f.count;
      if (f.key < it->second.key) {
        it->second.key = f.key;
        it->second.draws = f.draws;
      }
    }
  }
  std::vector<const failureSeen*> order;
  for (const auto& [name, f] : fresh) order.push_back(&f);
  std::sort(order.begin(), order.end(), [](const failureSeen* a, const failureSeen* b) { return a->key < b->key; });
  for (const failureSeen* f : order) {
    known[signatureKey(f->signature)] = res.Failures.size();
    res.Failures.push_back(ShortestFailure{f->signature, depth, p.WalkOf(depth, f->key, f->draws), f->count});
  }
}

// The states the jobs made, in the order one job would have found them,
// each with the path that reached it first (appended to p as a new depth).
// Takes the jobs' bytes. Errors: more states than a path entry can index.
std::pair<frontier, base::Error> nextFrontier(std::vector<jobOut>& outs, seenStates& seen, paths& p) {
  struct placed {
    claim first;
    stateRef ref;
  };
  std::vector<placed> all;
  for (std::size_t j = 0; j < outs.size(); ++j) {
    for (const madeState& m : outs[j].made) {
      all.push_back(placed{seen.Claimed(m.fp), stateRef{static_cast<std::uint32_t>(j), m.size, m.offset}});
    }
  }
  frontier next;
  if (all.size() > UINT32_MAX) return {std::move(next), base::Errorf("a depth holds more than %d states", UINT32_MAX)};
  std::sort(all.begin(), all.end(), [](const placed& a, const placed& b) { return a.first.key < b.first.key; });
  next.arenas.resize(outs.size());
  for (std::size_t j = 0; j < outs.size(); ++j) next.arenas[j] = std::move(outs[j].bytes);
  next.states.reserve(all.size());
  std::vector<std::uint32_t>& parents = p.parents.emplace_back();
  std::vector<std::uint64_t>& draws = p.draws.emplace_back();
  parents.reserve(all.size());
  draws.reserve(all.size());
  for (const placed& each : all) {
    next.states.push_back(each.ref);
    parents.push_back(static_cast<std::uint32_t>(each.first.key >> kOrdinalBits));
    draws.push_back(each.first.draws);
  }
  return {std::move(next), base::Error()};
}

// Runs work on its jobs: the caller's thread and jobs-1 more.
std::vector<jobOut> runJobs(depthWork& work, int jobs) {
  std::vector<jobOut> outs(static_cast<std::size_t>(std::max(jobs, 1)));
  std::vector<std::thread> threads;
  for (std::size_t j = 1; j < outs.size(); ++j) threads.emplace_back([&work, &outs, j] { expand(work, outs[j]); });
  expand(work, outs[0]);
  for (std::thread& t : threads) t.join();
  return outs;
}

}  // namespace

std::pair<CheckResult, base::Error> CheckExplorer(const CheckOptions& limits, const DepthDone& onDepth) {
  CheckResult res;
  if (limits.Depth < 1 || limits.Depth > kMaxCheckDepth) {
    return {res, base::Errorf("depth %d out of range 1..%d", limits.Depth, kMaxCheckDepth)};
  }
  if (limits.Jobs < 1) return {res, base::Errorf("jobs %d: want at least 1", limits.Jobs)};
  const auto began = std::chrono::steady_clock::now();
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  auto seen = std::make_unique<seenStates>();
  std::atomic<std::uint64_t> tableBytes{0};
  std::atomic<std::int64_t> distinct{1};

  if (limits.Start != nullptr && !limits.Variants.Empty() && !(limits.Variants == limits.Start->Variants)) {
    return {res, base::Errorf("variants %s: the start runs under %s", distsim::FormatVariants(limits.Variants),
                              distsim::FormatVariants(limits.Start->Variants))};
  }

  // Depth 0: the start, checked as a run's final check would. Its variants
  // travel in every state's bytes from here on.
  const std::unique_ptr<distsim::Cluster> start = distsim::NewExplorerCluster();
  start->Variants = limits.Variants;
  const distsim::Cluster& root = limits.Start != nullptr ? *limits.Start : *start;
  frontier states;
  states.arenas.emplace_back();
  distsim::EncodeState(root, states.arenas[0], limits.Identity);
  states.states.push_back(stateRef{0, static_cast<std::uint32_t>(states.arenas[0].size()), 0});
  seen->Add(fingerprintOf(states.arenas[0]), 0, 0, false, tableBytes);
  if (limits.OnState) limits.OnState(0, fingerprintOf(states.arenas[0]));
  {
    std::vector<distsim::Violation> found;
    distsim::Checker(distsim::ExplorerChecks()).CheckFull(distsim::CheckInput{root}, found, true);
    DepthStats d0;
    d0.States = d0.Distinct = 1;
    if (!found.empty()) {
      d0.Violations = 1;
      res.Failures.push_back(ShortestFailure{ExplorerSignature(&found.front(), nullptr, ""), 0, {}, 1});
      states.states.clear();
    }
    res.Depths.push_back(d0);
    if (onDepth) onDepth(d0);
  }
  paths walks;
  std::map<std::string, std::size_t> known;  // signature key -> index in res.Failures
  for (const ShortestFailure& f : res.Failures) known[signatureKey(f.Signature)] = known.size();

  for (int depth = 1; depth <= limits.Depth && !states.states.empty(); ++depth) {
    const auto depthBegan = std::chrono::steady_clock::now();
    const std::int64_t distinctBefore = distinct.load();
    depthWork work;
    work.from = &states;
    work.depth = depth;
    work.store = depth < limits.Depth;
    work.limits = &limits;
    work.seen = seen.get();
    work.distinct = &distinct;
    work.tables = &tableBytes;
    work.frontierBytes = states.Bytes();
    std::vector<jobOut> outs = runJobs(
        work, static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(limits.Jobs),
                                                      (states.states.size() + kChunk - 1) / kChunk)));
    res.PeakBytes = std::max<std::uint64_t>(res.PeakBytes, work.Bytes());
    for (jobOut& o : outs) {
      if (o.err) return {std::move(res), o.err};
    }

    DepthStats row;
    row.Depth = depth;
    row.Complete = work.expanded.load() == states.states.size();
    row.Distinct = distinct.load() - distinctBefore;
    for (const jobOut& o : outs) {
      row.Transitions += o.stats.Transitions;
      row.States += o.stats.States;
      row.Violations += o.stats.Violations;
      row.Refusals += o.stats.Refusals;
      for (std::size_t kind = 0; kind < kStepKinds; ++kind) {
        if (o.byKind[kind] > 0) res.TransitionsByKind[o.kindNames[kind]] += o.byKind[kind];
      }
    }
    foldFailures(outs, depth, walks, known, res);
    frontier next;
    if (work.store && !work.stop.load()) {
      base::Error err;
      std::tie(next, err) = nextFrontier(outs, *seen, walks);
      if (err) return {std::move(res), err};
    }
    tableBytes.fetch_sub(seen->ClearClaims());
    row.Seconds = since(depthBegan);
    res.Depths.push_back(row);
    if (onDepth) onDepth(row);
    if (row.Complete) res.CompleteDepth = depth;
    if (work.stop.load()) {
      std::lock_guard<std::mutex> lock(work.mu);
      res.Stopped = work.stopped;
      break;
    }
    states = std::move(next);
  }
  // A depth without new states ends every walk: the search is complete.
  if (res.Stopped.empty()) res.CompleteDepth = limits.Depth;
  res.DistinctStates = distinct.load();
  res.Seconds = since(began);
  return {std::move(res), base::Error()};
}

std::string FormatDepthHeader() {
  return base::Sprintf("%5s %13s %12s %12s %10s %9s %9s %11s\n", "depth", "transitions", "states", "distinct",
                       "violations", "refusals", "seconds", "distinct/s");
}

std::string FormatDepthRow(const DepthStats& d) {
  const std::string rate =
      d.Seconds > 0 && d.Depth > 0 ? base::Sprintf("%.0f", static_cast<double>(d.Distinct) / d.Seconds) : "-";
  return base::Sprintf("%5d %13d %12d %12d %10d %9d %9.2f %11s%s\n", d.Depth, d.Transitions, d.States, d.Distinct,
                       d.Violations, d.Refusals, d.Seconds, rate, d.Complete ? "" : "  partial");
}

std::string FormatCheckSummary(const CheckResult& r, int jobs, std::uint64_t residentBytes) {
  std::int64_t transitions = 0;
  for (const DepthStats& d : r.Depths) transitions += d.Transitions;
  std::string out = base::Sprintf("%d distinct states, %d transitions in %.1fs on %d job%s; memory: %s for tables and "
                                  "stored states",
                                  r.DistinctStates, transitions, r.Seconds, jobs, jobs == 1 ? "" : "s",
                                  mib(r.PeakBytes));
  if (residentBytes > 0) out += ", " + mib(residentBytes) + " resident at most";
  out += "\n";
  std::string kinds;
  for (const auto& [kind, n] : r.TransitionsByKind) kinds += base::Sprintf("%s%s %d", kinds.empty() ? "" : ", ", kind, n);
  if (!kinds.empty()) out += "transitions by step kind: " + kinds + "\n";
  if (!r.Stopped.empty()) {
    out += base::Sprintf("stopped by %s %s depth %d; every walk of up to %d steps was searched\n", r.Stopped,
                         r.Depths.back().Complete ? "after" : "inside", r.Depths.back().Depth, r.CompleteDepth);
  }
  bool violated = false;
  for (const ShortestFailure& f : r.Failures) violated = violated || f.Signature.BreaksProperty();
  if (!violated) out += base::Sprintf("no violation within %d steps\n", r.CompleteDepth);
  return out;
}

std::pair<Counterexample, base::Error> CounterexampleOf(const ShortestFailure& f, const Workload& w,
                                                        const distsim::VariantSet& variants) {
  Counterexample cex;
  cex.W = &w;
  cex.K = DefaultKnobs(w);
  cex.K.Steps = f.Depth;
  cex.K.Rules.Variants = variants;
  cex.Seed = 0;
  cex.Expect = f.Signature;
  cex.Draws = f.Draws;
  const ExplorerRun run = ReplayExplorer(cex.Seed, f.Depth, FlatDraws(cex), nullptr, cex.K.Rules);
  const Verdict v = ExplorerVerdict(*run.Result, run.Err);
  if (!v.Failed || !(v.Signature == f.Signature) || static_cast<int>(run.Result->Steps.size()) != f.Depth) {
    return {std::move(cex), base::Errorf("the walk of %s replays as %s after %d steps", f.Signature.String(),
                                         v.Failed ? v.Signature.String() : "a pass", run.Result->Steps.size())};
  }
  for (const distsim::RandomStep& s : run.Result->Steps) {
    cex.Notes.push_back(StepLine(s));
  }
  return {std::move(cex), base::Error()};
}

}  // namespace explore
