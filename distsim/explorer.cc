/*
 * Runs a seeded random walk over a three-node cluster and reports the first step that is refused
 * or breaks an invariant. RunExplorerFromDraws is the loop: RunExplorerStep draws a row of
 * kEvents, and the row's action makes its further draws, changes the cluster and writes the step's
 * Detail. The actions share only the cluster and the source of draws, so one draw more or less
 * shifts every later choice of a seed. A step that succeeds is checked before the next one starts;
 * one that fails ends the run with a StepRefusal. FootprintOf later reads Detail and Subject back
 * to tell what a step may have touched, so their contents are more than display text.
 */
#include "distsim/explorer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "distsim/held.h"
#include "distsim/progress.h"


namespace distsim {
namespace {

// A node that exists and runs; nullptr otherwise.
const NodeModel* runningNode(const Cluster& c, const std::string& id) {
  const NodeModel* n = c.findNode(id);
  return n != nullptr && n->Running ? n : nullptr;
}

// Folds a missing primary and a stopped one into nullptr, for callers that treat both alike.
const NodeModel* runningPrimary(const Cluster& c) {
  const NodeModel* p = c.Primary();
  return p != nullptr && p->Running ? p : nullptr;
}

// Draws an index into a non-empty list. The generator must honour the bound:
// an index outside it is a bug in the generator, not something a run causes.
std::size_t drawIndex(RandomDraws& rng, std::size_t count) {
  const int i = rng.Intn(static_cast<int>(count));
  if (i < 0 || static_cast<std::size_t>(i) >= count) {
    std::fprintf(stderr, "distsim: draw %d outside [0, %zu)\n", i, count);
    std::abort();
  }
  return static_cast<std::size_t>(i);
}

// The decimal text of v appended to out: what "%d" prints, without parsing a
// format on every step.
void appendDecimal(std::string& out, std::uint64_t v) {
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 20 digits always fit an unsigned 64-bit value
  // to_chars writes no terminator, so the text is the range from buf to end.
  out.append(buf, end);
}

// The action of one event kind: makes the draws that follow the first, acts
// on c, and writes the step's detail. Returns the operation's error, if any.
using StepAction = base::Error (*)(Cluster& c, RandomDraws& rng, RandomStep& s);

base::Error commitWrite(Cluster& c, RandomDraws& rng, RandomStep& s) {
  std::string& detail = s.Detail;
  // The draw gives 0..7 and the block is one more: a draw of 0 writes block 1, a draw of 7 block
  // 8.
  const auto block = static_cast<std::uint64_t>(rng.Intn(8)) + 1;
  const std::uint64_t lsn = c.CommitWrite(block);
  // A write the cluster refuses is not a step error: the detail then reads "lsn=0" and the walk
  // goes on.
  s.LSN = lsn;
  // "block=%d lsn=%d"
  detail = "block=";
  appendDecimal(detail, block);
  detail += " lsn=";
  appendDecimal(detail, lsn);
  return {};
}

base::Error tick(Cluster& c, RandomDraws& rng, RandomStep& s) {
  std::string& detail = s.Detail;
  // A draw of 0..2 becomes 1..3, so a tick step never asks for zero ticks.
  const int n = rng.Intn(3) + 1;
  c.TickN(n);
  detail = "ticks=";  // "ticks=%d"
  appendDecimal(detail, static_cast<std::uint64_t>(n));
  return {};
}

base::Error disconnect(Cluster& c, RandomDraws& rng, RandomStep& s) {
  std::string& detail = s.Detail;
  const auto [from, to] = RandomPair(c, rng);
  // Only the direction from->to is cut; the way back is a separate link that another step may cut.
  c.Disconnect(from, to);
  detail = from + "->" + to;  // "%s->%s"
  return {};
}

base::Error reconnect(Cluster& c, RandomDraws& rng, RandomStep& s) {
  std::string& detail = s.Detail;
  // The pair is drawn afresh, not picked from the links that are cut, so a reconnect may name a
  // link that was never down.
  const auto [from, to] = RandomPair(c, rng);
  c.Connect(from, to);
  detail = from + "->" + to;  // "%s->%s"
  return {};
}

base::Error stopNode(Cluster& c, RandomDraws& rng, RandomStep& s) {
  std::string& detail = s.Detail;
  // The detail is the bare node id, and FootprintOf looks it up as one; text added here would make
  // that lookup miss.
  detail = RandomNodeID(c, rng);
  c.StopNode(detail);
  return {};
}

base::Error startNode(Cluster& c, RandomDraws& rng, RandomStep& s) {
  std::string& detail = s.Detail;
  detail = RandomNodeID(c, rng);
  c.StartNode(detail);
  if (c.Variants.Has(VariantID::RedriveTail) && detail == c.Coordinator.PrimaryID) c.RedriveTail();
  return {};
}

// Promotes only once the primary is gone, and only a node that holds the
// committed history, so the explorer never causes the loss it checks for.
base::Error promote(Cluster& c, RandomDraws& rng, RandomStep& s) {
  std::string& detail = s.Detail;
  // This exit and the next come before the candidate draw and leave Subject empty, which
  // FootprintOf reads as a step that changed nothing.
  if (runningPrimary(c) != nullptr) {
    detail = "primary_still_running";
    return {};
  }
  // The list comes back sorted, so the same draw picks the same node when a seed is replayed.
  const std::vector<std::string> candidates = PromotableNodes(c);
  if (candidates.empty()) {
    detail = "no_candidate";
    return {};
  }
  detail = candidates[drawIndex(rng, candidates.size())];
  // Set before Promote runs, so that a refused promotion can still name its node in the
  // StepRefusal.
  s.Subject = detail;
  base::Error err = c.Promote(detail);
  if (err) return err;
  // The writes the new epoch discarded are part of the step's line: each
  // is a write rejected to its client.
  bool first = true;
  // Read after Promote, so Epoch is the one the promotion left. If r1 takes over and entries 4 and
  // 5 are met in that order, the detail becomes "r1 discards=4,5"; with none discarded it stays
  // "r1".
  for (const auto& [lsn, p] : c.Pending) {
    if (p.DiscardedBy != c.Coordinator.Epoch) continue;
    detail += first ? " discards=" : ",";
    appendDecimal(detail, lsn);
    first = false;
  }
  if (c.Variants.Has(VariantID::RedriveTail)) c.RedriveTail();
  return {};
}

// Makes no draw beyond the one that picked the event.
base::Error takeSnapshot(Cluster& c, RandomDraws&, RandomStep& s) {
  std::string& detail = s.Detail;
  NodeModel* primary = c.Primary();
  if (primary == nullptr || !primary->Running) {
    detail = "no_primary";
    return {};
  }
  const std::uint64_t lsn = c.Coordinator.CommittedLSN;
  // The id is built from the primary and the LSN alone, so two snapshots of one primary at the
  // same committed LSN share an id. Primary p at LSN 3 gives "snap-p-3" and the detail
  // "snap-p-3@3".
  const std::string id = base::Sprintf("snap-%s-%d", primary->ID, lsn);
  primary->Storage.TakeSnapshot(id, lsn);
  detail = base::Sprintf("%s@%d", id, lsn);
  return {};
}

base::Error catchup(Cluster& c, RandomDraws& rng, RandomStep& s) {
  std::string& detail = s.Detail;
  // The replica is drawn before anything is known about its state, so a step that then does
  // nothing has still used the draw.
  const std::string id = RandomReplicaID(c, rng);
  if (id.empty()) {
    detail = "no_replica";
    return {};
  }
  const NodeModel* replica = runningNode(c, id);
  if (replica == nullptr) {
    detail = id + ":down";
    return {};
  }
  // start is the last LSN the replica has flushed, so the copy begins one after it: flushed 2 and
  // committed 5 give "r1:3..5".
  const std::uint64_t start = replica->Storage.FlushedLSN;
  const std::uint64_t end = c.Coordinator.CommittedLSN;
  if (start >= end) {
    detail = base::Sprintf("%s:no_gap", id);
    return {};
  }
  // Without this variant the copy is asked for even when no primary runs, and an error from it
  // ends the run as a refusal.
  if (c.Variants.Has(VariantID::CatchupNeedsPrimary) && runningPrimary(c) == nullptr) {
    detail = id + ":no_primary";
    return {};
  }
  detail = base::Sprintf("%s:%d..%d", id, start + 1, end);
  s.Subject = id;
  return c.RecoverReplicaFromPrimary(id, start, end);
}

base::Error rebuild(Cluster& c, RandomDraws& rng, RandomStep& s) {
  std::string& detail = s.Detail;
  const std::string id = RandomReplicaID(c, rng);
  if (id.empty()) {
    detail = "no_replica";
    return {};
  }
  const NodeModel* primary = runningPrimary(c);
  // Checked under all variants, unlike in catchup, because the snapshot to draw is read from the
  // primary's storage.
  if (primary == nullptr || runningNode(c, id) == nullptr) {
    detail = id + ":unavailable";
    return {};
  }
  std::vector<std::string> snapshots;
  for (const auto& [snapID, snap] : primary->Storage.Snapshots) snapshots.push_back(snapID);
  // Sorted so that the drawn index does not hang on the container's order. The order is that of
  // text, not of LSNs: "snap-p-10" comes before "snap-p-9".
  std::sort(snapshots.begin(), snapshots.end());
  if (snapshots.empty()) {
    detail = id + ":no_snapshot";
    return {};
  }
  const std::string snap = snapshots[drawIndex(rng, snapshots.size())];
  const std::uint64_t target = c.Coordinator.CommittedLSN;
  // Names replica, snapshot and target, as in "r1:snap-p-3->5": start from the snapshot at LSN 3
  // and reach the committed LSN 5.
  detail = base::Sprintf("%s:%s->%d", id, snap, target);
  s.Subject = id;
  return c.RebuildReplicaFromSnapshot(id, snap, target);
}

// The draw table: the first draw of a step is an index into it.
struct EventRow {
  // A pointer, because the address of a static constant can stand in a constexpr table, while the
  // constants themselves are not declared constexpr.
  const RandomEvent* event;
  StepAction act;
};
// The position of a row is the draw that selects it, and the number of rows is the bound of that
// draw. Moving, adding or removing a row therefore changes what existing seeds do.
constexpr EventRow kEvents[] = {
    {&RandomEvent::CommitWrite, commitWrite},   // 0
    {&RandomEvent::Tick, tick},                 // 1
    {&RandomEvent::Disconnect, disconnect},     // 2
    {&RandomEvent::Reconnect, reconnect},       // 3
    {&RandomEvent::StopNode, stopNode},         // 4
    {&RandomEvent::StartNode, startNode},       // 5
    {&RandomEvent::Promote, promote},           // 6
    {&RandomEvent::TakeSnapshot, takeSnapshot}, // 7
    {&RandomEvent::Catchup, catchup},           // 8
    {&RandomEvent::Rebuild, rebuild},           // 9
};

// The id at index i of the ascending list of ids for which keep holds, with
// the list's length; nothing is allocated.
template <typename Keep>
std::pair<const std::string*, std::size_t> sortedAt(const std::vector<std::string>& members, Keep&& keep,
                                                    std::size_t i) {
  const std::string* found = nullptr;
  std::size_t n = 0;
  // The walk goes on past index i because n must end as the full length. found stays null when i
  // is not below that length, so callers that dereference it must draw i within the count of kept
  // ids.
  forEachSortedID(members, keep, [&](const std::string& id) {
    if (n++ == i) found = &id;
  });
  return {found, n};
}

// With a null skip every id counts. RandomReplicaID relies on this count matching the filter it
// hands to sortedAt.
std::size_t countIDs(const std::vector<std::string>& members, const std::string* skip) {
  std::size_t n = 0;
  for (const std::string& id : members) {
    if (skip == nullptr || id != *skip) ++n;
  }
  return n;
}

// Why the model refused step (whose operation returned err), in the words of
// the cluster's state at that moment.
StepRefusal refusalOf(const Cluster& c, const RandomStep& step, const base::Error& err) {
  StepRefusal r;
  r.Event = step.Event;
  r.Node = step.Subject;
  const NodeModel* primary = c.Primary();
  const NodeModel* node = c.findNode(step.Subject);
  // The first condition that holds gives the reason, so a missing or stopped primary hides the
  // state of the node. Promotions skip both primary tests, since they are tried only when no
  // primary runs. The null case comes first, which lets the next branch read primary->Running.
  if (step.Event != RandomEvent::Promote && primary == nullptr) {
    r.Reason = "there is no primary";
  } else if (step.Event != RandomEvent::Promote && !primary->Running) {
    r.Reason = base::Sprintf("primary %s is stopped", primary->ID);
  } else if (node == nullptr) {
    r.Reason = base::Sprintf("%s does not exist", step.Subject);
  } else if (!node->Running) {
    r.Reason = base::Sprintf("%s is stopped", step.Subject);
  } else {
    // The state shows no cause, so the operation's own error text has to serve.
    r.Reason = err.Message();
  }
  return r;
}

// Hands the draws on and keeps those of the current step, for an observer.
class stepDraws final : public RandomDraws {
 public:
  explicit stepDraws(RandomDraws& inner) : inner_(inner) {}
  int Intn(int n) override {
    // The value is passed on unchanged, so a watched run takes the same walk as an unwatched one.
    const int v = inner_.Intn(n);
    drawn_.push_back(v);
    return v;
  }
  // The view points into drawn_ and holds only until the next Intn or Clear.
  std::span<const int> Drawn() const { return drawn_; }
  void Clear() { drawn_.clear(); }

 private:
  RandomDraws& inner_;
  std::vector<int> drawn_;
};

}  // namespace

std::string StepRefusal::Text() const {
  const char* action = Event == RandomEvent::Catchup   ? "catch-up"
                       : Event == RandomEvent::Rebuild ? "rebuild"
                       : Event == RandomEvent::Promote ? "promotion"
                                                       : "step";
  return base::Sprintf("%s of %s refused: %s", action, Node, Reason);
}

StepRefusal RefusalOf(const Cluster& c, const RandomStep& step, const base::Error& err) {
  return refusalOf(c, step, err);
}

std::unique_ptr<Cluster> NewExplorerCluster() { return NewCluster(CommitMode::SyncQuorum, "p", {"r1", "r2"}); }

base::FieldList FormatFields(const RandomStep& s) {
  return base::Fields("Step", s.Step, "Event", s.Event, "Detail", s.Detail);
}

std::pair<std::unique_ptr<RandomResult>, base::Error> RunExplorer(std::int64_t seed, int steps,
                                                                 const RunRules& rules) {
  base::Rand rng(seed);
  RandDraws draws(rng);
  return RunExplorerFromDraws(seed, steps, draws, nullptr, rules);
}

std::pair<std::unique_ptr<RandomResult>, base::Error> RunExplorerFromDraws(std::int64_t seed, int steps,
                                                                          RandomDraws& draws, StepObserver* observer,
                                                                          const RunRules& rules) {
  auto result = std::make_unique<RandomResult>();
  result->Seed = seed;
  result->Cluster = NewExplorerCluster();
  // Set before the first step, because the actions and PromotableNodes consult the variants as
  // they run.
  result->Cluster->Variants = rules.Variants;
  // A negative step count is taken as 0 here; cast directly to size_t it would ask for an enormous
  // reservation.
  result->Steps.reserve(static_cast<std::size_t>(std::max(steps, 0)));
  Cluster& c = *result->Cluster;
  Checker checker(ExplorerChecks());
  std::vector<Violation> found;
  // Keeps only the first violation found and stamps it with the caller's index: the step just
  // taken, or `steps` for the checks after the loop.
  const auto check = [&](std::int64_t index) {
    found.clear();
    checker.Check(CheckInput{c}, found, true);
    if (found.empty()) return false;
    found.front().Index = index;
    result->Violated = std::move(found.front());
    return true;
  };
  // Only a watched run keeps each step's draws.
  std::optional<stepDraws> watched;
  if (observer != nullptr) watched.emplace(draws);
  RandomDraws& source = watched ? static_cast<RandomDraws&>(*watched) : draws;
  for (int i = 0; i < steps; ++i) {
    // Remembers the length of the delivery log so the step's own entries can be cut out: 7 before
    // and 10 after give a span of 3 starting at entry 7.
    const std::size_t deliveriesBefore = c.Deliveries.size();
    auto [step, err] = RunExplorerStep(c, source, i);
    // Logged before the checks and both early returns, so the step that ends a run is in Steps and
    // the observer can be given a reference to it.
    result->Steps.push_back(std::move(step));
    // A step whose operation failed is not checked, so a run that ends inside the loop has either
    // a Refusal or a Violated, not both.
    const bool violated = !err && check(i);
    if (observer != nullptr) {
      const std::span<const DeliveryResult> deliveries(c.Deliveries.data() + deliveriesBefore,
                                                       c.Deliveries.size() - deliveriesBefore);
      observer->OnStep(StepReport{result->Steps.back(), watched->Drawn(), deliveries, err,
                                  violated ? &*result->Violated : nullptr, c});
      // Cleared only after OnStep returns, since the report's Draws view this buffer; without it
      // the next step would report these draws as its own.
      watched->Clear();
    }
    if (err) {
      result->StepFailed = true;
      result->Refusal = refusalOf(c, result->Steps.back(), err);
      return {std::move(result), err};
    }
    if (violated) {
      // last refers into the result's heap object, which stays where it is when the unique_ptr is
      // moved into the pair.
      const RandomStep& last = result->Steps.back();
      const base::Error cause = base::Error::New(result->Violated->Message());
      return {std::move(result),
              base::Errorf("seed=%d step=%d event=%s detail=%s: %w", seed, i, last.Event, last.Detail, cause)};
    }
  }
  // With zero steps this is the check that covers the starting cluster.
  if (check(steps)) return {std::move(result), base::Error::New(result->Violated->Message())};
  if (rules.CheckProgress) {
    bool violated = false;
    result->Quieted = true;
    // The assignment inside the callback keeps the latest verdict for the code below as well as
    // returning it to QuietCluster.
    QuietCluster(c, [&] { return violated = check(steps); });
    if (!violated) {
      // A stall is looked for only when the quiet phase broke no invariant, so it cannot replace a
      // violation already stored.
      if (std::optional<Violation> stall = ClusterStall(c)) {
        stall->Index = steps;
        result->Violated = std::move(*stall);
        violated = true;
      }
    }
    if (violated) return {std::move(result), base::Error::New(result->Violated->Message())};
  }
  return {std::move(result), base::Error()};
}

std::pair<RandomStep, base::Error> RunExplorerStep(Cluster& c, RandomDraws& rng, int step) {
  const EventRow& row = kEvents[drawIndex(rng, std::size(kEvents))];
  RandomStep s{step, *row.event, "", "", 0, 0};
  base::Error err = row.act(c, rng, s);
  // Read after the action, so the ticks of a tick step are included.
  s.Now = c.Now;
  return {std::move(s), err};
}

StepFootprint FootprintOf(const RandomStep& step, const Cluster& c) {
  const auto node = [&c](const std::string& id) {
    // An id the cluster does not hold, such as the empty one drawn from no members, gives Nothing,
    // which keeps the promise that NodeID is in c.Nodes.
    return c.findNode(id) != nullptr ? StepFootprint{StepFootprint::Node, id} : StepFootprint{StepFootprint::Nothing, ""};
  };
  const RandomEvent& e = step.Event;
  if (e == RandomEvent::Disconnect || e == RandomEvent::Reconnect) return {StepFootprint::Links, ""};
  // A primary that restarts under redrive-tail also queues messages.
  if (e == RandomEvent::StartNode && c.Variants.Has(VariantID::RedriveTail) && step.Detail == c.Coordinator.PrimaryID) {
    return {StepFootprint::Everything, ""};
  }
  if (e == RandomEvent::StopNode || e == RandomEvent::StartNode) return node(step.Detail);
  if (e == RandomEvent::TakeSnapshot) {
    // Matches the text takeSnapshot writes when it does nothing; the two strings have to change
    // together.
    return step.Detail == "no_primary" ? StepFootprint{StepFootprint::Nothing, ""} : node(c.Coordinator.PrimaryID);
  }
  // A catch-up or rebuild names its subject only when it copies something.
  if (e == RandomEvent::Catchup || e == RandomEvent::Rebuild) {
    return step.Subject.empty() ? StepFootprint{StepFootprint::Nothing, ""} : node(step.Subject);
  }
  if (e == RandomEvent::Promote && step.Subject.empty()) return {StepFootprint::Nothing, ""};
  // Writes, ticks and promotions that acted end here, and so would an event kind without a rule
  // above: the widest answer is the default.
  return {StepFootprint::Everything, ""};
}

std::string RandomNodeID(const Cluster& c, RandomDraws& rng) {
  const std::vector<std::string>& members = c.Coordinator.Members;
  if (members.empty()) return "";
  const std::size_t i = drawIndex(rng, members.size());
  // The filter keeps every member and i is below their number, so the pointer is not null. With
  // members p, r1 and r2, a draw of 0 gives p and 2 gives r2.
  return *sortedAt(members, [](const std::string&) { return true; }, i).first;
}

std::string RandomReplicaID(const Cluster& c, RandomDraws& rng) {
  const std::vector<std::string>& members = c.Coordinator.Members;
  const std::string& primary = c.Coordinator.PrimaryID;
  const std::size_t count = countIDs(members, &primary);
  if (count == 0) return "";
  const std::size_t i = drawIndex(rng, count);
  // Uses the same exclusion as the count above. With r1 as primary among p, r1 and r2, the
  // replicas are p and r2, so a draw of 1 gives r2.
  return *sortedAt(members, [&primary](const std::string& id) { return id != primary; }, i).first;
}

std::pair<std::string, std::string> RandomPair(const Cluster& c, RandomDraws& rng) {
  std::string from = RandomNodeID(c, rng);
  std::string to = RandomNodeID(c, rng);
  // With members p, r1 and r2, drawing p twice gives p->r1, and drawing r2 twice gives r2->p. The
  // found flag is needed because the walk visits the remaining ids too.
  if (from == to) {
    // The first other member in ascending order; none with a single member.
    bool found = false;
    forEachSortedID(
        c.Coordinator.Members, [&from](const std::string& id) { return id != from; },
        [&](const std::string& id) {
          if (!found) to = id;
          found = true;
        });
  }
  return {std::move(from), std::move(to)};
}

std::vector<std::string> PromotableNodes(const Cluster& c) {
  const std::uint64_t committed = c.Coordinator.CommittedLSN;
  const BlockState want = c.Reference.StateAt(committed);
  std::vector<std::string> out;
  for (const std::string& id : c.Coordinator.Members) {
    const NodeModel* n = runningNode(c, id);
    // The flushed mark is tested first, as a cheap filter before the states are built and
    // compared.
    if (n == nullptr || n->Storage.FlushedLSN < committed) continue;
    if (!EqualState(n->Storage.StateAt(committed), want)) continue;
    // Under promote-complete the walk asks only for a promotion the rule
    // allows, as a control plane that knows the rule would: a log with a
    // hole below the committed LSN can show the right state and still be
    // refused.
    if (c.Variants.Has(VariantID::PromoteComplete) && FirstLacking(n->Storage, committed) != 0) continue;
    out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Error AssertClusterInvariants(const Cluster& c) {
  std::vector<Violation> found;
  const CheckInput in{c};
  // Rows run in table order and stop at the first that finds something, so the order of
  // ExplorerChecks decides which violation is reported when several hold.
  for (const CheckRow& row : ExplorerChecks()) {
    row.Full(in, found);
    if (!found.empty()) return base::Error::New(found.front().Message());
  }
  return {};
}

}  // namespace distsim
