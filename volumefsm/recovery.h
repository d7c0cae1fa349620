// Recovery planning for a replica that comes back: can it catch up from the
// primary's log, or must it be rebuilt? The volume model delegates that
// decision to a RecoveryPlanner; two come with the model, a static one (what
// a fresh model uses) and a scripted one that replays prepared decisions.
//
// Planners never fail. Not thread-safe: the scripted planner changes on every
// call. Results depend only on the arguments and, for the scripted planner,
// on how many decisions it has already handed out.
#ifndef VOLUMEFSM_RECOVERY_H_
#define VOLUMEFSM_RECOVERY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/string_enum.h"

namespace volumefsm {

// What to do with a returning replica.
struct RecoveryDisposition : base::StringEnum<RecoveryDisposition> {
  using StringEnum::StringEnum;
  static const RecoveryDisposition Catchup;       // "catchup": it can catch up from the log
  static const RecoveryDisposition NeedsRebuild;  // "needs_rebuild": it must be rebuilt
};
inline const RecoveryDisposition RecoveryDisposition::Catchup{"catchup"};
inline const RecoveryDisposition RecoveryDisposition::NeedsRebuild{"needs_rebuild"};

// Where the data for a recovery comes from. Carried, never acted on.
struct RecoveryClass : base::StringEnum<RecoveryClass> {
  using StringEnum::StringEnum;
  static const RecoveryClass WalInline;         // "wal_inline": the payload is in the log itself
  static const RecoveryClass ExtentReferenced;  // "extent_referenced": the log points at extents
};
inline const RecoveryClass RecoveryClass::WalInline{"wal_inline"};
inline const RecoveryClass RecoveryClass::ExtentReferenced{"extent_referenced"};

struct RecoveryDecision {
  RecoveryDisposition Disposition{};    // what to do with the replica
  std::string ReservationID{};          // log-retention reservation held during a catch-up
  std::uint64_t ReservationTTL = 0;     // handed on unchanged to the replica's ReservationExpiry
  std::string Reason{};                 // free text explaining the decision
  std::vector<RecoveryClass> Classes{};  // recovery classes of the data involved
};

base::FieldList FormatFields(const RecoveryDecision& d);

// Decides how a replica that reconnects with `flushedLSN` reaches `targetLSN`.
class RecoveryPlanner {
 public:
  virtual ~RecoveryPlanner() = default;
  virtual RecoveryDecision PlanReconnect(const std::string& replicaID, std::uint64_t flushedLSN,
                                         std::uint64_t targetLSN) = 0;
};

// Catch-up whenever the replica is behind the target, with a reservation
// named after the replica ("<id>-resv", TTL 100); a rebuild otherwise (a
// replica at or past the target has no log window left to replay).
class StaticRecoveryPlanner : public RecoveryPlanner {
 public:
  RecoveryDecision PlanReconnect(const std::string& replicaID, std::uint64_t flushedLSN,
                                 std::uint64_t targetLSN) override;
};

// Hands out Decisions in order, one per call, whatever the arguments; once
// they are used up it repeats the last one. With no decisions at all it
// answers needs_rebuild, "scripted_no_decision".
class ScriptedRecoveryPlanner : public RecoveryPlanner {
 public:
  ScriptedRecoveryPlanner() = default;
  explicit ScriptedRecoveryPlanner(std::vector<RecoveryDecision> decisions) : Decisions(std::move(decisions)) {}

  RecoveryDecision PlanReconnect(const std::string& replicaID, std::uint64_t flushedLSN,
                                 std::uint64_t targetLSN) override;

  std::vector<RecoveryDecision> Decisions;

 private:
  std::size_t index = 0;  // position of the next decision to hand out; never moves past the end
};

}  // namespace volumefsm

#endif  // VOLUMEFSM_RECOVERY_H_
