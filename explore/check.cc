#include "explore/check.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>

#include "base/format.h"
#include "distsim/explorer.h"
#include "distsim/fingerprint.h"
#include "distsim/invariants.h"
#include "explore/internal.h"
#include "explore/check_testing.h"
#include "explore/run.h"
#include "explore/state_files.h"
#include "explore/symmetry.h"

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
  // The next run takes exactly these draws (and 0 past them).
  void Follow(const std::vector<int>& draws) {
    prefix_ = draws;
    Begin();
  }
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
  // Frees the slots (assigning {} would keep their capacity, which Bytes
  // would go on counting after the caller took it off).
  void Clear() {
    std::vector<std::uint64_t>().swap(keys_);
    std::vector<V>().swap(values_);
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
  // lowered, when given, says whether key became the claim of a state seen
  // before at this depth.
  bool Add(std::uint64_t fp, std::uint64_t key, std::uint64_t draws, bool claims,
           std::atomic<std::uint64_t>& bytes, bool* lowered = nullptr) {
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
        if (lowered != nullptr) *lowered = true;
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

// The states of one depth still to expand: on disk in the order the jobs
// stored them (explore/state_files.h), and each one's place in breadth-first
// order, which its transitions' keys carry.
// The rank of a record another one of the same state overtook.
constexpr std::uint32_t kSuperseded = UINT32_MAX;

struct frontier {
  StateFiles files;
  std::vector<std::uint32_t> rank;  // by record number in files; kSuperseded: not a state to expand
  std::uint64_t states = 0;         // records that are states to expand
  std::uint64_t Bytes() const { return files.Bytes() + rank.capacity() * sizeof(std::uint32_t); }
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
  StateWriter states;               // new states, in the order this job found them
  std::vector<std::uint64_t> fps;   // the fingerprint of each
  std::vector<std::uint64_t> keys;  // under symmetry: the transition that wrote each
  DepthStats stats;                 // counts only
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
  const ReplicaSwap* swap = nullptr;     // under symmetry: the names traded
  seenStates* seen = nullptr;
  internal::ClaimTable* claims = nullptr;  // a distributed search's table: where states go instead of seen
  std::atomic<std::size_t> next{0};      // the next block to take
  std::atomic<std::size_t> expanded{0};  // states whose every choice was tried
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t>* distinct = nullptr;
  std::atomic<std::uint64_t>* tables = nullptr;  // the seen tables, over the whole search
  std::uint64_t frontierBytes = 0;                // the states being expanded
  std::atomic<std::uint64_t> made{0};            // the new states the jobs hold
  std::atomic<std::uint64_t> disk{0};            // the new states the jobs wrote
  std::uint64_t Bytes() const { return tables->load(std::memory_order_relaxed) + frontierBytes + made.load(); }
  std::chrono::steady_clock::time_point began;    // of the whole search
  std::mutex mu;
  std::string stopped;  // guarded by mu: the bound that stopped the depth
  int signal = 0;       // guarded by mu: the interrupt that stopped it, if one did
  void Stop(std::string why, int sig = 0) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopped.empty()) {
      stopped = std::move(why);
      signal = sig;
    }
    stop.store(true);
  }
};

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

std::string signalName(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : base::Sprintf("signal %d", sig); }

// States a job expands between two looks at the bounds: few enough that a
// bound stops the search soon after it is met.
constexpr std::size_t kBoundsEvery = 16;

// What one job has added to the depth's shared tallies so far.
struct accounted {
  std::uint64_t memory = 0;
  std::uint64_t disk = 0;
};

// Adds out's growth since the last call to the depth's tallies, then stops
// the depth at any bound met.
void checkBounds(depthWork& work, const jobOut& out, accounted& a) {
  const std::uint64_t held = out.states.Bytes() + out.fps.capacity() * sizeof(std::uint64_t);
  work.made.fetch_add(held - a.memory, std::memory_order_relaxed);
  a.memory = held;
  work.disk.fetch_add(out.states.DiskBytes() - a.disk, std::memory_order_relaxed);
  a.disk = out.states.DiskBytes();
  const CheckOptions& l = *work.limits;
  if (l.MaxStates > 0 && work.distinct->load(std::memory_order_relaxed) >= l.MaxStates) {
    work.Stop(base::Sprintf("the bound of %d distinct states", l.MaxStates));
  }
  if (l.MaxMemoryBytes > 0 && work.Bytes() >= l.MaxMemoryBytes) {
    work.Stop("the memory bound of " + mib(l.MaxMemoryBytes));
  }
  if (l.MaxSeconds > 0 &&
      std::chrono::duration<double>(std::chrono::steady_clock::now() - work.began).count() >= l.MaxSeconds) {
    work.Stop(base::Sprintf("the time bound of %g s", l.MaxSeconds));
  }
  if (l.Interrupt != nullptr) {
    if (const int sig = l.Interrupt->load(std::memory_order_relaxed); sig != 0) {
      work.Stop("an interrupt (" + signalName(sig) + ")", sig);
    }
  }
}

// The fingerprint of c's mirror; buf is scratch.
std::uint64_t mirrorFingerprint(const distsim::Cluster& c, const ReplicaSwap& swap, distsim::StateIdentity identity,
                                std::string& buf) {
  buf.clear();
  distsim::EncodeState(Swapped(c, swap), buf, identity);
  return fingerprintOf(buf);
}

// The signature a walk from start fails with at its last step, as the
// search judges a transition; nothing when it does not fail there.
std::optional<Signature> failureOf(const distsim::Cluster& start, const std::vector<std::vector<int>>& walk) {
  distsim::Cluster c = start;
  const distsim::Checker checker(distsim::ExplorerChecks());
  std::vector<distsim::Violation> found;
  for (std::size_t i = 0; i < walk.size(); ++i) {
    choiceDraws draws;
    draws.Follow(walk[i]);
    auto [step, err] = distsim::RunExplorerStep(c, draws, static_cast<int>(i));
    const bool last = i + 1 == walk.size();
    if (err) {
      if (!last) return std::nullopt;
      const distsim::StepRefusal refusal = distsim::RefusalOf(c, step, err);
      return ExplorerSignature(nullptr, &refusal, err.Message());
    }
    found.clear();
    checker.CheckFull(distsim::CheckInput{c}, found, true);
    if (!found.empty()) {
      if (!last) return std::nullopt;
      return ExplorerSignature(&found.front(), nullptr, "");
    }
  }
  return std::nullopt;
}

// Under symmetry: each failure followed by its mirror, when the mirror's
// signature is one the search did not report (a refusal of r1 stands for
// the same refusal of r2, whose walks the search counted as the same).
// The mirror keeps its original's depth and count.
void addMirrors(const distsim::Cluster& start, const ReplicaSwap& swap, CheckResult& res) {
  std::map<std::string, bool> known;
  for (const ShortestFailure& f : res.Failures) known[signatureKey(f.Signature)] = true;
  std::vector<ShortestFailure> out;
  for (ShortestFailure& f : res.Failures) {
    out.push_back(f);
    if (f.Depth == 0) continue;
    auto [walk, err] = MirrorWalk(start, f.Draws, swap);
    if (err) continue;
    const std::optional<Signature> mirrored = failureOf(start, walk);
    if (!mirrored || known[signatureKey(*mirrored)]) continue;
    known[signatureKey(*mirrored)] = true;
    out.push_back(ShortestFailure{*mirrored, f.Depth, std::move(walk), f.Count});
  }
  res.Failures = std::move(out);
}

// Stops the depth at a failure of the signature the caller seeks.
void sought(depthWork& work, const Signature& sig) {
  if (work.limits->Until != nullptr && sig == *work.limits->Until) work.Stop("a failure of the signature sought");
}

// How the scratch cluster is brought back to the parent before the next
// choice: not at all (the step changed nothing), the part the step changed,
// or whole.
enum class restore { none, links, node, whole };

// Expands the states of one block, looking at the bounds every
// kBoundsEvery states; stops early once the depth is stopped.
//
// Under the explorer identity a step that changed one part of the cluster
// only (distsim::FootprintOf: the links, or one node) is cheap: only that
// part is encoded again and spliced between the parent's other parts, only
// that part is put back for the next choice, and a step that changed no
// node, pending write or coordinator field (a link, or nothing) is not
// checked again, as the checks read none of what it changed and the parent
// passed them. Every other step is encoded, checked and undone whole.
void expandBlock(depthWork& work, jobOut& out, accounted& acc, std::size_t block, std::string_view records,
                 distsim::Cluster& parent, distsim::Cluster& c, choiceDraws& draws, const distsim::Checker& checker,
                 std::vector<distsim::Violation>& found, std::string& buf, const std::function<void(base::Error)>& fail) {
  BlockRecords in(records);
  std::string_view parentBytes;
  std::uint64_t number = work.from->files.First(block);
  const distsim::StateIdentity identity = work.limits->Identity;
  const bool parted = identity == distsim::StateIdentity::Explorer;
  distsim::StateParts parts;
  std::string part, mirrorBuf;
  std::size_t done = 0;  // states of the block expanded, not yet added to work.expanded
  for (; in.Next(parentBytes); ++number) {
    if (done == kBoundsEvery) {
      work.expanded.fetch_add(done);
      done = 0;
      checkBounds(work, out, acc);
      if (work.stop.load(std::memory_order_relaxed)) return;
    }
    const std::size_t at = work.from->rank[number];
    if (at == kSuperseded) continue;
    if (base::Error err = parted ? distsim::DecodeState(parentBytes, parent, parts)
                                 : distsim::DecodeState(parentBytes, parent, identity)) {
      return fail(err);
    }
    draws.Restart();
    std::uint64_t ordinal = 0;
    restore undo = restore::whole;
    std::string undoNode;
    do {
      if (ordinal >> kOrdinalBits != 0) return fail(base::Errorf("a state has more than %d choices", 1 << kOrdinalBits));
      const std::uint64_t key = transitionKey(at, ordinal++);
      switch (undo) {
        case restore::none:
          break;
        case restore::links:
          c.Links = parent.Links;
          break;
        case restore::node:
          c.Nodes.find(undoNode)->second = parent.Nodes.find(undoNode)->second;
          break;
        case restore::whole:
          c.AssignFrom(parent);
          break;
      }
      undo = restore::whole;
      draws.Begin();
      auto [step, err] = distsim::RunExplorerStep(c, draws, work.depth - 1);
      ++out.stats.Transitions;
      if (const auto kind = static_cast<std::size_t>(draws.Values().front()); kind < kStepKinds) {
        if (out.byKind[kind]++ == 0) out.kindNames[kind] = step.Event.String();
      }
      if (err) {
        ++out.stats.Refusals;
        const distsim::StepRefusal refusal = distsim::RefusalOf(c, step, err);
        Signature sig = ExplorerSignature(nullptr, &refusal, err.Message());
        sought(work, sig);
        if (base::Error e = noteFailure(out, std::move(sig), key, draws.Values())) return fail(e);
        continue;
      }
      const distsim::StepFootprint footprint =
          parted ? distsim::FootprintOf(step, c) : distsim::StepFootprint{distsim::StepFootprint::Everything, ""};
      if (footprint.What != distsim::StepFootprint::Links && footprint.What != distsim::StepFootprint::Nothing) {
        found.clear();
        checker.CheckFull(distsim::CheckInput{c}, found, true);
        if (!found.empty()) {
          ++out.stats.Violations;
          Signature sig = ExplorerSignature(&found.front(), nullptr, "");
          sought(work, sig);
          if (base::Error e = noteFailure(out, std::move(sig), key, draws.Values())) return fail(e);
          continue;
        }
      }
      ++out.stats.States;
      if (footprint.What == distsim::StepFootprint::Nothing) {
        // The parent itself, seen a depth before.
        undo = restore::none;
        continue;
      }
      buf.clear();
      if (footprint.What == distsim::StepFootprint::Everything) {
        distsim::EncodeState(c, buf, identity);
        if (buf == parentBytes) undo = restore::none;
      } else {
        std::size_t p = 0;
        part.clear();
        if (footprint.What == distsim::StepFootprint::Links) {
          p = parts.Links();
          distsim::EncodeLinksPart(c, part);
        } else {
          p = parts.Node(static_cast<std::size_t>(
              std::distance(parent.Nodes.begin(), parent.Nodes.find(footprint.NodeID))));
          distsim::EncodeNodePart(c, footprint.NodeID, part);
        }
        const std::string_view before = parentBytes.substr(parts.Begin[p], parts.Begin[p + 1] - parts.Begin[p]);
        if (part == before) {
          undo = restore::none;
          continue;
        }
        undo = footprint.What == distsim::StepFootprint::Links ? restore::links : restore::node;
        undoNode = footprint.NodeID;
        buf.append(parentBytes.substr(0, parts.Begin[p]));
        buf.append(part);
        buf.append(parentBytes.substr(parts.Begin[p + 1]));
      }
      if (undo == restore::none) continue;
      std::uint64_t fp = fingerprintOf(buf);
      if (work.swap != nullptr) fp = std::min(fp, mirrorFingerprint(c, *work.swap, identity, mirrorBuf));
      std::uint64_t packed = 0;
      if (!packDraws(draws.Values(), packed)) {
        return fail(base::Errorf("a step made %d draws, more than a path entry holds", draws.Values().size()));
      }
      bool lowered = false;
      const bool added = work.claims != nullptr ? work.claims->Add(fp, key, packed, work.store, lowered)
                                                : work.seen->Add(fp, key, packed, work.store, *work.tables, &lowered);
      if (added) {
        work.distinct->fetch_add(1, std::memory_order_relaxed);
        if (work.limits->OnState) work.limits->OnState(work.depth, fp);
      }
      // A state is stored as its first transition (in breadth-first order)
      // reached it. Without symmetry every transition to it reaches the
      // same bytes, so the job that found it first stores it; under
      // symmetry a later job may reach its mirror by an earlier
      // transition, and stores that too: the next depth keeps the record
      // of the claim.
      if (work.store && (added || (lowered && work.swap != nullptr))) {
        if (base::Error e = out.states.Add(buf)) return fail(e);
        out.fps.push_back(fp);
        if (work.swap != nullptr) out.keys.push_back(key);
      }
    } while (draws.Next());
    ++done;
  }
  work.expanded.fetch_add(done);
  if (in.failed()) fail(base::Errorf("a block of stored states does not parse"));
}

// Expands the blocks of work.from, one at a time, until none is left or the
// depth is stopped.
void expand(depthWork& work, jobOut& out) {
  distsim::Cluster parent;
  distsim::Cluster c;
  choiceDraws draws;
  const distsim::Checker checker(distsim::ExplorerChecks());
  std::vector<distsim::Violation> found;
  std::string buf, scratch, records;
  const std::size_t blocks = work.from->files.Blocks();
  accounted acc;
  bool failed = false;
  const std::function<void(base::Error)> fail = [&](base::Error err) {
    out.err = std::move(err);
    failed = true;
    work.Stop("an error");
  };
  for (;;) {
    if (work.stop.load(std::memory_order_relaxed)) break;
    const std::size_t block = work.next.fetch_add(1);
    if (block >= blocks) break;
    if (base::Error err = work.from->files.Read(block, scratch, records)) {
      fail(err);
      break;
    }
    expandBlock(work, out, acc, block, records, parent, c, draws, checker, found, buf, fail);
    if (failed) break;
    checkBounds(work, out, acc);
  }
  if (!failed && work.store) {
    if (base::Error err = out.states.Finish()) fail(err);
  }
}

// How each stored state was first reached: per depth, per state (in the
// depth's breadth-first order), the index of its parent in the depth before
// and its step's draws, packed.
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
  std::uint64_t Bytes() const {
    std::uint64_t n = 0;
    for (const auto& p : parents) n += p.capacity() * sizeof(std::uint32_t);
    for (const auto& d : draws) n += d.capacity() * sizeof(std::uint64_t);
    return n;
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

// The states the jobs made, each ranked where one job would have found it
// in breadth-first order, with the path that reached it first (appended to
// p as a new depth). Takes the jobs' files. Errors: more states than a path
// entry can index.
std::pair<frontier, base::Error> nextFrontier(std::vector<jobOut>& outs, seenStates& seen, paths& p) {
  frontier next;
  std::uint64_t total = 0;
  for (const jobOut& o : outs) total += o.fps.size();
  if (total > UINT32_MAX - 1) return {std::move(next), base::Errorf("a depth holds more than %d states", UINT32_MAX - 1)};
  // (first transition, record number), sorted: the breadth-first order.
  // A record a later one with an earlier transition overtook is left out.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  order.reserve(total);
  std::vector<std::uint64_t> draws(total);
  next.rank.assign(total, kSuperseded);
  std::uint32_t record = 0;
  for (jobOut& o : outs) {
    for (std::size_t i = 0; i < o.fps.size(); ++i, ++record) {
      const claim first = seen.Claimed(o.fps[i]);
      if (!o.keys.empty() && o.keys[i] != first.key) continue;
      order.emplace_back(first.key, record);
      draws[record] = first.draws;
    }
    o.fps = {};
    o.keys = {};
    next.files.Add(std::move(o.states));
  }
  std::sort(order.begin(), order.end());
  next.states = order.size();
  std::vector<std::uint32_t>& parents = p.parents.emplace_back();
  std::vector<std::uint64_t>& stepDraws = p.draws.emplace_back();
  parents.reserve(order.size());
  stepDraws.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    next.rank[order[i].second] = static_cast<std::uint32_t>(i);
    parents.push_back(static_cast<std::uint32_t>(order[i].first >> kOrdinalBits));
    stepDraws.push_back(draws[order[i].second]);
  }
  return {std::move(next), base::Error()};
}

// Runs work on its jobs: the caller's thread and jobs-1 more. Errors: a
// thread the system refused ("cannot start search thread %d of %d: %s");
// the jobs already started are stopped and joined first.
std::pair<std::vector<jobOut>, base::Error> runJobs(depthWork& work, int jobs, const std::string& dir) {
  std::vector<jobOut> outs(static_cast<std::size_t>(std::max(jobs, 1)));
  for (std::size_t j = 0; j < outs.size(); ++j) {
    outs[j].states = StateWriter(dir);
  }
  std::vector<std::thread> threads;
  base::Error refused;
  for (std::size_t j = 1; j < outs.size() && !refused; ++j) {
    try {
      threads.emplace_back(internal::StartThread([&work, &outs, j] { expand(work, outs[j]); }));
    } catch (const std::system_error& e) {
      refused = base::Errorf("cannot start search thread %d of %d: %s", j + 1, outs.size(), e.what());
      work.Stop("an error");
    }
  }
  if (!refused) expand(work, outs[0]);
  for (std::thread& t : threads) t.join();
  return {std::move(outs), refused};
}

}  // namespace

namespace internal {
std::function<std::thread(std::function<void()>)> StartThread = [](std::function<void()> f) {
  return std::thread(std::move(f));
};
}  // namespace internal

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
  ReplicaSwap swap;
  std::string mirrorBytes;
  if (limits.Symmetry) {
    swap = ReplicasOf(root);
    if (swap.Empty()) return {res, base::Errorf("symmetry: the start has no two replicas to trade")};
    std::string bytes;
    distsim::EncodeState(root, bytes, limits.Identity);
    distsim::EncodeState(Swapped(root, swap), mirrorBytes, limits.Identity);
    if (bytes != mirrorBytes) {
      return {res, base::Errorf("symmetry: the start is not its own mirror (%s and %s differ)", swap.A, swap.B)};
    }
  }
  frontier states;
  {
    std::string bytes;
    distsim::EncodeState(root, bytes, limits.Identity);
    const std::uint64_t fp = fingerprintOf(bytes);
    seen->Add(fp, 0, 0, false, tableBytes);
    if (limits.OnState) limits.OnState(0, fp);
    std::vector<distsim::Violation> found;
    distsim::Checker(distsim::ExplorerChecks()).CheckFull(distsim::CheckInput{root}, found, true);
    DepthStats d0;
    d0.States = d0.Distinct = 1;
    if (!found.empty()) {
      d0.Violations = 1;
      res.Failures.push_back(ShortestFailure{ExplorerSignature(&found.front(), nullptr, ""), 0, {}, 1});
    } else {
      StateWriter w(limits.TempDir);
      base::Error err = w.Add(bytes);
      if (!err) err = w.Finish();
      if (err) return {res, err};
      states.files.Add(std::move(w));
      states.rank = {0};
      states.states = 1;
    }
    res.Depths.push_back(d0);
    if (onDepth) onDepth(d0);
  }
  paths walks;
  std::map<std::string, std::size_t> known;  // signature key -> index in res.Failures
  for (const ShortestFailure& f : res.Failures) known[signatureKey(f.Signature)] = known.size();

  for (int depth = 1; depth <= limits.Depth && states.states > 0; ++depth) {
    const auto depthBegan = std::chrono::steady_clock::now();
    const std::int64_t distinctBefore = distinct.load();
    depthWork work;
    work.from = &states;
    work.depth = depth;
    work.store = depth < limits.Depth;
    work.limits = &limits;
    work.swap = limits.Symmetry ? &swap : nullptr;
    work.seen = seen.get();
    work.distinct = &distinct;
    work.tables = &tableBytes;
    work.frontierBytes = states.Bytes() + walks.Bytes();
    work.began = began;
    auto [outs, refused] =
        runJobs(work, static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(limits.Jobs), states.files.Blocks())),
                limits.TempDir);
    if (refused) return {std::move(res), refused};
    res.PeakBytes = std::max<std::uint64_t>(res.PeakBytes, work.Bytes());
    res.PeakDiskBytes = std::max<std::uint64_t>(res.PeakDiskBytes, states.files.DiskBytes() + work.disk.load());
    for (jobOut& o : outs) {
      if (o.err) return {std::move(res), o.err};
    }

    DepthStats row;
    row.Depth = depth;
    row.Complete = work.expanded.load() == states.states;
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
      states = frontier{};  // its files go before the next depth's are counted
      std::tie(next, err) = nextFrontier(outs, *seen, walks);
      if (err) return {std::move(res), err};
    }
    outs.clear();
    tableBytes.fetch_sub(seen->ClearClaims());
    row.Seconds = since(depthBegan);
    res.Depths.push_back(row);
    if (onDepth) onDepth(row);
    if (row.Complete) res.CompleteDepth = depth;
    if (work.stop.load()) {
      std::lock_guard<std::mutex> lock(work.mu);
      res.Stopped = work.stopped;
      res.Signal = work.signal;
      break;
    }
    states = std::move(next);
  }
  // A depth without new states ends every walk: the search is complete.
  if (res.Stopped.empty()) res.CompleteDepth = limits.Depth;
  if (limits.Symmetry) addMirrors(root, swap, res);
  res.DistinctStates = distinct.load();
  res.Seconds = since(began);
  return {std::move(res), base::Error()};
}

// ---- What the distributed search borrows (explore/internal.h) -----------

namespace internal {

static_assert(kKeyOrdinalBits == kOrdinalBits && kNotExpanded == kSuperseded);

std::pair<DepthOutput, base::Error> ExpandDepth(DepthInput in, const CheckOptions& o, const ReplicaSwap* swap,
                                                ClaimTable& claims) {
  DepthOutput res;
  frontier from;
  from.files = std::move(in.Files);
  from.rank = std::move(in.Rank);
  from.states = in.States;
  CheckOptions limits = o;
  limits.OnState = nullptr;
  limits.MaxStates = 0;
  std::atomic<std::int64_t> distinct{0};
  depthWork work;
  work.from = &from;
  work.depth = in.Depth;
  work.store = in.Store;
  work.limits = &limits;
  work.swap = swap;
  work.claims = &claims;
  work.distinct = &distinct;
  work.tables = in.TableBytes;
  work.frontierBytes = in.HeldBytes + from.Bytes();
  work.began = in.Began;
  auto [outs, refused] = runJobs(
      work, static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(o.Jobs), from.files.Blocks())), o.TempDir);
  if (refused) return {std::move(res), refused};
  res.PeakBytes = work.Bytes();
  res.PeakDiskBytes = from.files.DiskBytes() + work.disk.load();
  for (jobOut& out : outs) {
    if (out.err) return {std::move(res), out.err};
  }
  std::map<std::string, failureSeen> failures;
  for (jobOut& out : outs) {
    res.Row.Transitions += out.stats.Transitions;
    res.Row.States += out.stats.States;
    res.Row.Violations += out.stats.Violations;
    res.Row.Refusals += out.stats.Refusals;
    for (std::size_t kind = 0; kind < kStepKinds; ++kind) {
      if (out.byKind[kind] > 0) res.ByKind[out.kindNames[kind]] += out.byKind[kind];
    }
    for (auto& [name, f] : out.failures) {
      auto [it, added] = failures.try_emplace(name, f);
      if (added) continue;
      it->second.count += f.count;
      if (f.key < it->second.key) {
        it->second.key = f.key;
        it->second.draws = f.draws;
      }
    }
    if (work.store) {
      res.Fps.insert(res.Fps.end(), out.fps.begin(), out.fps.end());
      res.Keys.insert(res.Keys.end(), out.keys.begin(), out.keys.end());
      res.Files.Add(std::move(out.states));
    }
  }
  for (auto& [name, f] : failures) res.Failures.push_back(DepthFailure{f.signature, f.key, f.draws, f.count});
  res.Expanded = work.expanded.load();
  res.Row.Depth = in.Depth;
  res.Row.Complete = res.Expanded == from.states;
  std::lock_guard<std::mutex> lock(work.mu);
  res.Stopped = work.stopped;
  res.Signal = work.signal;
  return {std::move(res), base::Error()};
}

std::pair<SearchStart, base::Error> StartOf(const CheckOptions& o) {
  SearchStart s;
  if (o.Start != nullptr && !o.Variants.Empty() && !(o.Variants == o.Start->Variants)) {
    return {std::move(s), base::Errorf("variants %s: the start runs under %s", distsim::FormatVariants(o.Variants),
                                       distsim::FormatVariants(o.Start->Variants))};
  }
  if (o.Start == nullptr) {
    s.Owned = distsim::NewExplorerCluster();
    s.Owned->Variants = o.Variants;
  }
  s.Root = o.Start != nullptr ? o.Start : s.Owned.get();
  distsim::EncodeState(*s.Root, s.Bytes, o.Identity);
  if (o.Symmetry) {
    s.Swap = ReplicasOf(*s.Root);
    if (s.Swap.Empty()) return {std::move(s), base::Errorf("symmetry: the start has no two replicas to trade")};
    std::string mirrorBytes;
    distsim::EncodeState(Swapped(*s.Root, s.Swap), mirrorBytes, o.Identity);
    if (s.Bytes != mirrorBytes) {
      return {std::move(s), base::Errorf("symmetry: the start is not its own mirror (%s and %s differ)", s.Swap.A,
                                         s.Swap.B)};
    }
  }
  std::vector<distsim::Violation> found;
  distsim::Checker(distsim::ExplorerChecks()).CheckFull(distsim::CheckInput{*s.Root}, found, true);
  if (!found.empty()) s.Failure = ExplorerSignature(&found.front(), nullptr, "");
  return {std::move(s), base::Error()};
}

std::uint64_t StateFingerprint(std::string_view bytes) { return fingerprintOf(bytes); }

std::vector<int> UnpackStepDraws(std::uint64_t packed) { return unpackDraws(packed); }

void AddFailureMirrors(const distsim::Cluster& start, const ReplicaSwap& swap, CheckResult& res) {
  addMirrors(start, swap, res);
}

}  // namespace internal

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
  out += "; disk: " + mib(r.PeakDiskBytes) + " for states to expand at most";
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
