/*
 * Renames two nodes of a cluster into each other and rewrites a walk of drawn indices so that it
 * acts on the renamed cluster. Swapped copies a cluster with the names traded. MirrorWalk keeps
 * the original and its swapped copy side by side, runs each step on the original, looks up the
 * traded name's index in the copy's own lists, and runs the translated draws on the copy. The
 * lists must be read before a step runs, since running it changes the cluster they come from. A
 * step that cannot be translated ends the walk with an error.
 */
#include "explore/symmetry.h"

#include <algorithm>

#include "base/format.h"
#include "distsim/explorer.h"

namespace explore {
namespace {

// "snap-<node>-<lsn>" with the node's name traded; any other id as it is.
std::string swapSnapshotID(const std::string& id, const ReplicaSwap& s) {
  // Both names are tried because either may be in the id. The rest must be digits only, so a name
  // that merely begins with another is not mistaken for it: with A = "n2", "snap-n2-17" matches,
  // while "snap-n2-1-7" leaves "1-7" and does not.
  for (const std::string* from : {&s.A, &s.B}) {
    const std::string prefix = "snap-" + *from + "-";
    if (id.size() > prefix.size() && id.compare(0, prefix.size(), prefix) == 0 &&
        std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(),
                    [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return "snap-" + s.Of(*from) + "-" + id.substr(prefix.size());
    }
  }
  return id;
}

distsim::SnapshotState swapSnapshot(distsim::SnapshotState snap, const ReplicaSwap& s) {
  snap.ID = swapSnapshotID(snap.ID, s);
  return snap;
}

// Only the keys are renamed; each flag follows its node. Trading two names is one-to-one, so no
// two entries land on the same key.
std::map<std::string, bool> swapFlags(const std::map<std::string, bool>& flags, const ReplicaSwap& s) {
  std::map<std::string, bool> out;
  for (const auto& [id, on] : flags) out[s.Of(id)] = on;
  return out;
}

// Sorts a copy, since a drawn index counts in name order while the cluster's own member order must
// stay as it is.
std::vector<std::string> sortedMembers(const distsim::Cluster& c) {
  std::vector<std::string> ids = c.Coordinator.Members;
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Without a primary the list is empty, so no snapshot draw can be mirrored against it.
std::vector<std::string> primarySnapshots(const distsim::Cluster& c) {
  std::vector<std::string> ids;
  if (const distsim::NodeModel* p = c.Primary(); p != nullptr) {
    for (const auto& [id, snap] : p->Storage.Snapshots) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Where want stands in list, or -1.
int indexOf(const std::vector<std::string>& list, const std::string& want) {
  const auto it = std::find(list.begin(), list.end(), want);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

// Hands out given draws; a draw beyond them or outside its bound is noted
// (and answered 0), never passed on.
class givenDraws final : public distsim::RandomDraws {
 public:
  // Keeps a reference, so the vector must outlive this object and stay unchanged while draws are
  // taken.
  explicit givenDraws(const std::vector<int>& v) : v_(v) {}
  int Intn(int n) override {
    if (at_ >= v_.size() || v_[at_] < 0 || v_[at_] >= n) {
      bad_ = true;
      // Moving on even after a bad draw keeps later draws at their own positions.
      ++at_;
      return 0;
    }
    return v_[at_++];
  }
  // Leftover draws count as a misfit too: a walk step must hold exactly the draws that were taken.
  bool Fits() const { return !bad_ && at_ == v_.size(); }

 private:
  const std::vector<int>& v_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

}  // namespace

ReplicaSwap ReplicasOf(const distsim::Cluster& c) {
  std::vector<std::string> replicas = c.replicaIDs();
  // With empty names Of returns each id unchanged, so a swap made from this result alters nothing.
  if (c.Coordinator.Members.size() != 3 || replicas.size() != 2) return {};
  return ReplicaSwap{replicas[0], replicas[1]};
}

distsim::Cluster Swapped(const distsim::Cluster& c, const ReplicaSwap& s) {
  distsim::Cluster out;
  out.Now = c.Now;
  out.Coordinator = c.Coordinator;
  out.Coordinator.PrimaryID = s.Of(c.Coordinator.PrimaryID);
  out.Reference = c.Reference;
  out.Protocol = c.Protocol;
  for (const auto& [id, node] : c.Nodes) {
    distsim::NodeModel n = node;
    n.ID = s.Of(node.ID);
    // The copied node still has its snapshots under the old ids; without clearing them, old and
    // renamed entries would stand side by side.
    n.Storage.Snapshots.clear();
    for (const auto& [snapID, snap] : node.Storage.Snapshots) {
      n.Storage.Snapshots[swapSnapshotID(snapID, s)] = swapSnapshot(snap, s);
    }
    if (node.Storage.BaseSnapshot) n.Storage.BaseSnapshot = swapSnapshot(*node.Storage.BaseSnapshot, s);
    out.Nodes[s.Of(id)] = std::move(n);
  }
  for (const auto& [from, row] : c.Links) out.Links[s.Of(from)] = swapFlags(row, s);
  // Messages keep their places in the queue; only their sender and receiver are renamed.
  out.Queue = c.Queue;
  for (distsim::inFlightMessage& m : out.Queue) {
    m.msg.From = s.Of(m.msg.From);
    m.msg.To = s.Of(m.msg.To);
  }
  // Pending commits are keyed by LSN, which holds no node name, so only the acknowledgement flags
  // inside need new keys.
  for (const auto& [lsn, p] : c.Pending) {
    distsim::PendingCommit q = p;
    q.DurableOn = swapFlags(p.DurableOn, s);
    out.Pending[lsn] = std::move(q);
  }
  out.nextLSN = c.nextLSN;
  out.MaxCatchupAttempts = c.MaxCatchupAttempts;
  out.Variants = c.Variants;
  return out;
}

std::pair<std::vector<std::vector<int>>, base::Error> MirrorWalk(const distsim::Cluster& start,
                                                                 const std::vector<std::vector<int>>& walk,
                                                                 const ReplicaSwap& s) {
  std::vector<std::vector<int>> out;
  distsim::Cluster a = start;
  distsim::Cluster b = Swapped(start, s);
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const std::vector<int>& d = walk[i];
    // Hands back the steps mirrored before this one along with the error.
    const auto refuse = [&](const std::string& why) {
      std::string draws;
      for (int v : d) draws += (draws.empty() ? "" : " ") + std::to_string(v);
      return std::make_pair(out, base::Errorf("step %d (draws %s) has no mirror: %s", i, draws, why));
    };
    if (d.empty()) return refuse("no draws");
    // The lists the step draws from, before it changes anything.
    const std::vector<std::string> membersA = sortedMembers(a), membersB = sortedMembers(b);
    const std::vector<std::string> replicasA = a.replicaIDs(), replicasB = b.replicaIDs();
    const std::vector<std::string> promotableA = distsim::PromotableNodes(a), promotableB = distsim::PromotableNodes(b);
    const std::vector<std::string> snapsA = primarySnapshots(a), snapsB = primarySnapshots(b);
    givenDraws original(d);
    const auto [step, err] = distsim::RunExplorerStep(a, original, static_cast<int>(i));
    // From here on d is known to hold exactly the draws the step took, each within its bound,
    // which the size checks below rely on.
    if (!original.Fits()) return refuse("the draws do not fit the step");
    // The mirror of the name at draw k of list from, as an index into to.
    bool ok = true;
    // Say the replicas are "r1" and "r2" in both lists: draw 0 names r1, its mirror is r2, and the
    // result is index 1. A failed lookup clears ok, and the value returned with it is never drawn,
    // because ok is tested before the mirrored step runs.
    const auto mirror = [&](const std::vector<std::string>& from, const std::vector<std::string>& to, std::size_t k) {
      if (k >= d.size() || d[k] < 0 || static_cast<std::size_t>(d[k]) >= from.size()) {
        ok = false;
        return 0;
      }
      const int at = indexOf(to, s.Of(from[static_cast<std::size_t>(d[k])]));
      ok = ok && at >= 0;
      return at;
    };
    // The first draw is carried over unchanged; the branches below add the others according to the
    // event the original step reported.
    std::vector<int> m{d[0]};
    const distsim::RandomEvent& e = step.Event;
    // These draws are reused whole, with no name looked up for them.
    if (e == distsim::RandomEvent::CommitWrite || e == distsim::RandomEvent::Tick) {
      m = d;
    } else if (e == distsim::RandomEvent::Disconnect || e == distsim::RandomEvent::Reconnect) {
      // The pair the step acted on, as its detail names it ("from->to"):
      // the explorer's own fallback for a pair drawn twice picks by name
      // order, which the mirror must not follow.
      const std::size_t arrow = step.Detail.find("->");
      if (arrow == std::string::npos) return refuse("no pair in " + step.Detail);
      for (const std::string& id : {step.Detail.substr(0, arrow), step.Detail.substr(arrow + 2)}) {
        const int at = indexOf(membersB, s.Of(id));
        if (at < 0) return refuse(id + " is no member");
        m.push_back(at);
      }
    } else if (e == distsim::RandomEvent::StopNode || e == distsim::RandomEvent::StartNode) {
      m.push_back(mirror(membersA, membersB, 1));
    } else if (e == distsim::RandomEvent::Promote) {
      // A step that took a single draw chose no node, so there is nothing to translate.
      if (d.size() > 1) m.push_back(mirror(promotableA, promotableB, 1));
    } else if (e == distsim::RandomEvent::Catchup) {
      if (d.size() > 1) m.push_back(mirror(replicasA, replicasB, 1));
    } else if (e == distsim::RandomEvent::Rebuild) {
      if (d.size() > 1) m.push_back(mirror(replicasA, replicasB, 1));
      if (d.size() > 2) {
        if (static_cast<std::size_t>(d[2]) >= snapsA.size()) return refuse("no such snapshot");
        // Renaming can reorder the sorted ids, so the index is looked up afresh. With "snap-r1-5"
        // and "snap-r2-3", draw 0 is snap-r1-5; the mirror holds "snap-r1-3" and "snap-r2-5", so
        // the draw becomes 1.
        const int at = indexOf(snapsB, swapSnapshotID(snapsA[static_cast<std::size_t>(d[2])], s));
        ok = ok && at >= 0;
        m.push_back(at);
      }
    } else if (e != distsim::RandomEvent::TakeSnapshot) {
      return refuse("an unknown step");
    }
    if (!ok) return refuse("a name of the step has no mirror in the list it is drawn from");
    givenDraws mirrored(m);
    const auto [mstep, merr] = distsim::RunExplorerStep(b, mirrored, static_cast<int>(i));
    if (!mirrored.Fits()) return refuse("the mirror takes other draws");
    // Errors are compared only by whether there is one, not by their text.
    if (mstep.Event != step.Event || static_cast<bool>(merr) != static_cast<bool>(err)) {
      return refuse("the mirror does another step");
    }
    out.push_back(std::move(m));
    // A step that fails on both sides is still part of the mirrored walk but ends it: if the third
    // of five steps fails, three are returned, without an error.
    if (err) break;
  }
  return {std::move(out), base::Error()};
}

}  // namespace explore
