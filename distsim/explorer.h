// The random explorer: drives a small cluster through a seeded random walk of
// writes, ticks, link cuts and repairs, node stops and starts, promotions,
// snapshots, catch-ups and rebuilds, and checks the cluster's safety
// invariants after every step. A run is fully determined by its seed, so a
// failing seed replays exactly; its step log says what each step did.
//
// Invariants:
//   (1) Every choice is one Intn draw, made in a fixed order per event kind;
//       a draw with a bound of 1 is still made. The order and number of draws
//       decide every later step of a seed, so they are part of the behaviour.
//   (2) A run stops at the first step error or invariant violation, with the
//       failing step already in its step log.
//   (3) Whatever happens, the explorer never dereferences a missing node: a
//       missing or stopped node turns into a detail text, not a crash.
//
// Single-threaded per run; runs share nothing, so any number may go on in
// parallel, each with its own cluster and generator.
#ifndef DISTSIM_EXPLORER_H_
#define DISTSIM_EXPLORER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/rand.h"
#include "base/string_enum.h"
#include "distsim/cluster.h"
#include "distsim/invariants.h"
#include "distsim/rules.h"

namespace distsim {

// The kind of one explorer step. The first draw of a step picks it by the
// index given with each value.
struct RandomEvent : base::StringEnum<RandomEvent> {
  using StringEnum::StringEnum;
  static const RandomEvent CommitWrite;   // 0: a write of a block 1..8
  static const RandomEvent Tick;          // 1: 1..3 ticks
  static const RandomEvent Disconnect;    // 2: cut one direction of a link
  static const RandomEvent Reconnect;     // 3: restore one direction of a link
  static const RandomEvent StopNode;      // 4: stop a node
  static const RandomEvent StartNode;     // 5: start a node at the current epoch
  static const RandomEvent Promote;       // 6: promote a safe candidate once the primary is down
  static const RandomEvent TakeSnapshot;  // 7: snapshot the primary at the committed LSN
  static const RandomEvent Catchup;       // 8: copy a replica's gap from the primary's log
  static const RandomEvent Rebuild;       // 9: rebuild a replica from a primary snapshot
};
inline const RandomEvent RandomEvent::CommitWrite{"commit_write"};
inline const RandomEvent RandomEvent::Tick{"tick"};
inline const RandomEvent RandomEvent::Disconnect{"disconnect"};
inline const RandomEvent RandomEvent::Reconnect{"reconnect"};
inline const RandomEvent RandomEvent::StopNode{"stop_node"};
inline const RandomEvent RandomEvent::StartNode{"start_node"};
inline const RandomEvent RandomEvent::Promote{"promote"};
inline const RandomEvent RandomEvent::TakeSnapshot{"take_snapshot"};
inline const RandomEvent RandomEvent::Catchup{"catchup"};
inline const RandomEvent RandomEvent::Rebuild{"rebuild"};

// One step of a run.
struct RandomStep {
  int Step = 0;        // 0-based step index
  RandomEvent Event;   // what the step did
  std::string Detail;  // short text: the ids, LSNs or reason that decided it
  // The node a promotion, catch-up or rebuild acted on; empty otherwise (and
  // when the step did nothing). Not part of the step's printed form.
  std::string Subject;
  // The cluster's clock once the step ran, so that what a step did can be
  // ordered against the times of messages. Not printed either.
  std::uint64_t Now = 0;
  // The LSN a commit_write step gave its write; 0 otherwise (and when the
  // cluster refused the write). Not printed either.
  std::uint64_t LSN = 0;
};

// A step the model refused: its operation returned an error. Not a broken
// property: the walk asked for something the cluster could not do then.
struct StepRefusal {
  RandomEvent Event;   // the step's kind
  std::string Node;    // the node it was for
  std::string Reason;  // "primary p is stopped"; the error's text when the state shows none
  // "catch-up of r2 refused: primary p is stopped".
  std::string Text() const;
};
base::FieldList FormatFields(const RandomStep& s);

// Why the model refused step, whose operation returned err, in the words of
// the cluster's state c right after it: what a run that ends there reports.
StepRefusal RefusalOf(const Cluster& c, const RandomStep& step, const base::Error& err);

// A run.
struct RandomResult {
  std::int64_t Seed = 0;                     // the seed of the run
  std::vector<RandomStep> Steps;             // every step taken, the failing one included
  std::unique_ptr<distsim::Cluster> Cluster;  // the cluster in its final state
  // How the run ended, as data. A violation found by the checks (its Index
  // is the step after which it was found; the final check's is Steps.size());
  // the run's error carries its text. Unset when the run kept its invariants.
  std::optional<Violation> Violated;
  // The last step's own operation failed, and the run's error is its error.
  bool StepFailed = false;
  std::optional<StepRefusal> Refusal;  // why, when StepFailed
  // The progress check's quiet phase ran after the last step (RunRules).
  bool Quieted = false;
};

// Where the explorer's draws come from: one uniform integer in [0, n) per
// call. Runs draw from base::Rand through RandDraws; tests script the draws.
class RandomDraws {
 public:
  // REQUIRES: n > 0.
  virtual int Intn(int n) = 0;

 protected:
  ~RandomDraws() = default;
};

// The production source: every draw is base::Rand::Intn.
class RandDraws final : public RandomDraws {
 public:
  explicit RandDraws(base::Rand& rng) : rng_(rng) {}
  int Intn(int n) override { return rng_.Intn(n); }

 private:
  base::Rand& rng_;
};

// What one step did, as the explorer hands it to an observer once the step
// and the checks after it have run. Everything refers to the run's own
// objects and is valid only during the call.
struct StepReport {
  const RandomStep& Step;
  std::span<const int> Draws;                  // the step's draws, in order, as used
  std::span<const DeliveryResult> Deliveries;  // delivery attempts during the step (a tick's)
  const base::Error& Err;                      // the step's own error; the run ends with it
  const Violation* Violated;                   // the violation found after it, or nullptr
  const distsim::Cluster& After;               // the cluster once the step ran
};

// Watches a run step by step (a view, a shrinker); the run does not depend
// on whether one watches.
class StepObserver {
 public:
  virtual void OnStep(const StepReport& report) = 0;

 protected:
  ~StepObserver() = default;
};

// The cluster every walk starts from: NewCluster("sync_quorum", "p", {"r1", "r2"}).
std::unique_ptr<Cluster> NewExplorerCluster();

// The explorer: runs `steps` random steps over NewExplorerCluster() with a
// generator seeded by seed, checking the invariants after each step.
// The result is always returned, with the steps taken and the final cluster.
// Errors: a step's own error, unchanged; an invariant violation, as
// "seed=%d step=%d event=%s detail=%s: %w" with the violation as its cause;
// after the last step, the outcome of one more invariant check.
// Under rules, the cluster runs the rules' variants and, with CheckProgress,
// the walk ends with the quiet phase and its stall check (distsim/progress.h);
// a stall is reported as the final check's violation is.
[[nodiscard]] std::pair<std::unique_ptr<RandomResult>, base::Error> RunExplorer(std::int64_t seed, int steps,
                                                                               const RunRules& rules = {});

// RunExplorer with the draws taken from `draws`; seed only labels the
// result and the violation text. Its checks (ExplorerChecks) give the verdict
// and text of AssertClusterInvariants at a cost that does not grow with the
// run. With an observer, each step is reported to it as it ends.
[[nodiscard]] std::pair<std::unique_ptr<RandomResult>, base::Error> RunExplorerFromDraws(
    std::int64_t seed, int steps, RandomDraws& draws, StepObserver* observer = nullptr, const RunRules& rules = {});

// Draws an event and carries it out on c. The step keeps its detail also
// when the operation fails. Errors: from Promote, RecoverReplicaFromPrimary
// and RebuildReplicaFromSnapshot, unchanged.
[[nodiscard]] std::pair<RandomStep, base::Error> RunExplorerStep(Cluster& c, RandomDraws& rng, int step);

// What a step may have changed of the cluster besides its logs, so that an
// exhaustive search can put back and encode again only that: a disconnect
// or reconnect changes the links alone; a stop, start, snapshot, catch-up or
// rebuild one node alone (its storage, running flag or epoch); a step that
// did nothing (no primary, no gap, no candidate ...) nothing; a write, a
// tick or a promotion may change anything.
struct StepFootprint {
  enum Kind { Nothing, Links, Node, Everything };
  Kind What = Everything;
  std::string NodeID;  // for Node: the node's id, which c.Nodes holds
};

// The footprint of step, which RunExplorerStep took on c without an error
// (c as the step left it).
StepFootprint FootprintOf(const RandomStep& step, const Cluster& c);

// A member drawn uniformly from the ascending member list; "" without a draw
// when there are no members.
std::string RandomNodeID(const Cluster& c, RandomDraws& rng);

// A replica drawn uniformly from replicaIDs(); "" without a draw when there
// is none.
std::string RandomReplicaID(const Cluster& c, RandomDraws& rng);

// Two members drawn one after the other. When both draws name the same node,
// `to` becomes the first other member in ascending order (no third draw);
// with a single member both are that member.
std::pair<std::string, std::string> RandomPair(const Cluster& c, RandomDraws& rng);

// The running members, ascending, whose storage is flushed to the committed
// LSN and shows exactly the reference state there: the nodes that could take
// over without losing a committed write. The current primary counts too.
// Under promote-complete, only those whose log also lacks no LSN up to it.
std::vector<std::string> PromotableNodes(const Cluster& c);

// The cluster's safety invariants (ExplorerChecks, full forms), first
// violation first: kCommittedPrefix, then kPrimaryMatch.
base::Error AssertClusterInvariants(const Cluster& c);

}  // namespace distsim

#endif  // DISTSIM_EXPLORER_H_
