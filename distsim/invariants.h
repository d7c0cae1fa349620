// The cluster's safety invariants as data: the promises they guard, one row
// per invariant, the violation a check finds as a value with typed facts, and
// one list of checks with each check's form from scratch and, where it has
// one, its incremental form. The simulator and the explorer run these lists;
// every text they print about a violation is made here, from its facts.
//
// Invariants:
//   (1) Each Invariant row is one object for the program's life; a
//       violation names its row by address, so two violations are of the
//       same invariant exactly when their `Of` pointers are equal.
//   (2) A Checker's verdicts (which violations, in which order, with which
//       facts) are those of the full forms of its rows run in row order,
//       whatever it skipped by looking only at what changed. Its incremental
//       forms rely on the model changing only as its operations change it;
//       after a direct edit they cannot see (an acknowledgement taken out, a
//       WAL entry or reference write edited in place) call Reset.
//   (3) Message() of a violation depends only on its row and facts.
//
// Thread-compatible: rows are constants; a Checker belongs to one run.
#ifndef DISTSIM_INVARIANTS_H_
#define DISTSIM_INVARIANTS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "distsim/cluster.h"
#include "distsim/locks.h"
#include "distsim/storage.h"

namespace distsim {

// The promises of the protocol, and the few properties of its own that a
// check guards where none of the five fits; every invariant guards one.
enum class Property : std::uint8_t {
  NoCommittedWriteLost,            // "no committed write is lost"
  PromotedNodeHoldsHistory,        // "a promoted node holds the committed history"
  StaleTrafficChangesNothing,      // "stale traffic never changes state"
  ReplicaCountsOnlyWhileEligible,  // "a replica counts only while eligible"
  RecoveryConvergesOrEscalates,    // "recovery converges or escalates"
  // Checks that none of the five fits name their own property plainly.
  CommitsInLogOrder,  // "writes commit in log order": a write is marked committed only above a committed prefix
  WritesCommit,       // "every accepted write commits once faults stop"
  BarriersAnswered,   // "every barrier is answered once faults stop"
  ModelConsistency,   // "the model's own bookkeeping holds"
};
std::string_view PropertyText(Property p);

struct Violation;

// One invariant: a row of the table.
struct Invariant {
  std::string_view Name;  // a stable identifier: "commit-durability"
  Property Guards;        // the promise it guards
  std::string_view Rule;  // what must hold, in one line
  // The violation's text, from its facts alone.
  std::string (*Message)(const Violation& v);
};

// The facts of one violation. Only the fields its invariant names are set.
struct Violation {
  const Invariant* Of = nullptr;  // which invariant broke
  // Where: the simulator's event index (0-based, the event after which it was
  // found) or the explorer's step index; -1 for a check after the run.
  std::int64_t Index = -1;
  std::uint64_t EventID = 0;       // simulator: the ID of that event; 0 otherwise
  std::uint64_t LSN = 0;           // the write it concerns
  std::uint64_t CommittedLSN = 0;  // the coordinator's committed LSN then
  std::string Node;                // the node it concerns
  std::uint64_t NodeEpoch = 0;     // that node's epoch
  std::uint64_t CoordinatorEpoch = 0;
  // A data comparison: the first block whose values differ, the reference's
  // value and the node's (0 with HasFound false when the node lacks it).
  std::uint64_t Block = 0;
  std::uint64_t Expected = 0;
  std::uint64_t Found = 0;
  bool HasExpected = false;
  bool HasFound = false;
  BlockState Want;  // the whole reference state compared
  BlockState Got;   // the whole node state compared
  std::string Lock;  // the lock it concerns
  std::uint64_t Since = 0;  // a stall: when the stalled write was accepted or the barrier began to wait

  Property Guards() const { return Of->Guards; }
  std::string Message() const { return Of->Message(*this); }
};

// Sets Block, Expected and Found from the first block where want and got
// differ (in ascending block order), and keeps both states.
void SetDataFacts(Violation& v, const BlockState& want, const BlockState& got);

// ---- The invariants -----------------------------------------------------

// Checked by the simulator after every event.
extern const Invariant kCommitDurability;  // "committed LSN %d not durable per policy"
extern const Invariant kPrimaryData;       // "data divergence on primary %s at LSN=%d"
extern const Invariant kFutureEpoch;       // "node %s has future epoch %d > coordinator %d"
extern const Invariant kLockHolder;        // "lock %s held but no holder"
// Checked once a simulator run is over (AssertCommittedDataCorrect).
extern const Invariant kNoPrimary;         // "no primary"
extern const Invariant kCommittedData;     // "data divergence on %s at LSN=%d: ref=%v node=%v"
// Checked by the explorer after every step.
extern const Invariant kCommittedPrefix;   // "pending lsn %d marked committed above coordinator committed lsn %d"
extern const Invariant kPrimaryMatch;      // "primary %s mismatch at committed lsn %d: got=%v want=%v"

// Every invariant above, in that order.
std::span<const Invariant* const> Invariants();

// ---- Checks ---------------------------------------------------------------

// What a check looks at.
struct CheckInput {
  const distsim::Cluster& Cluster;
  const LockTable* Locks = nullptr;  // the simulator's locks; nullptr for the explorer
};

// The form of a check from scratch: appends what it finds to out.
using FullCheck = void (*)(const CheckInput& in, std::vector<Violation>& out);

// The incremental form of a check: the verdicts of its full form, at a cost
// that follows what changed since its last call (see invariant 2).
class IncrementalCheck {
 public:
  virtual ~IncrementalCheck() = default;
  virtual void Check(const CheckInput& in, std::vector<Violation>& out) = 0;
  // Forgets what it has seen; the next call looks at everything.
  virtual void Reset() = 0;
};

// One check: a row of a check list.
struct CheckRow {
  const Invariant* Of;
  FullCheck Full;
  // Makes the incremental form; nullptr when the full form is cheap enough
  // to run every time.
  std::unique_ptr<IncrementalCheck> (*NewIncremental)();
};

// The simulator's checks, in the order they run after an event.
std::span<const CheckRow> SimulatorChecks();
// The explorer's checks, in the order they run after a step; a step reports
// only the first violation found.
std::span<const CheckRow> ExplorerChecks();

// Runs a list of checks over one run, incrementally where a row can.
class Checker {
 public:
  // REQUIRES: the rows outlive the checker.
  explicit Checker(std::span<const CheckRow> rows);
  // Runs row after the others (a check a workload adds). REQUIRES: row
  // outlives the checker.
  void Add(const CheckRow& row);
  // Every row, in order; appends what each finds. With firstOnly, stops at
  // the first row that finds something and keeps only its first violation.
  void Check(const CheckInput& in, std::vector<Violation>& out, bool firstOnly = false);
  // The same verdicts from the full forms alone; changes no state.
  void CheckFull(const CheckInput& in, std::vector<Violation>& out, bool firstOnly = false) const;
  void Reset();

 private:
  struct Entry {
    const CheckRow* row;
    std::unique_ptr<IncrementalCheck> incremental;  // nullptr: the full form runs
  };
  std::vector<Entry> entries_;
};

}  // namespace distsim

#endif  // DISTSIM_INVARIANTS_H_
