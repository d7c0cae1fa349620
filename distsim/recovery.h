// Log entries as recovery sees them: whether each entry's payload can still be
// read back decides whether a log can be replayed or the replica must be
// rebuilt from a snapshot instead.
//
// Single-threaded; results depend only on the inputs.
#ifndef DISTSIM_RECOVERY_H_
#define DISTSIM_RECOVERY_H_

#include <cstdint>
#include <vector>

#include "base/string_enum.h"
#include "distsim/storage.h"

namespace distsim {

// How a log entry holds its payload.
struct RecoveryClass : base::StringEnum<RecoveryClass> {
  using StringEnum::StringEnum;
  static const RecoveryClass WALInline;         // payload inside the entry: always recoverable
  static const RecoveryClass ExtentReferenced;  // points at extent data: recoverable while it resolves
};
inline const RecoveryClass RecoveryClass::WALInline{"wal_inline"};
inline const RecoveryClass RecoveryClass::ExtentReferenced{"extent_referenced"};

// One log entry seen by recovery.
struct RecoveryRecord {
  distsim::Write Write;            // the write the entry stands for
  RecoveryClass Class;             // how its payload is held
  bool PayloadResolvable = false;  // for ExtentReferenced: the payload can still be read
};
base::FieldList FormatFields(const RecoveryRecord& r);

// Whether every record is recoverable: inline ones always, extent-referenced
// ones only with a resolvable payload, any other class never. True for none.
bool FullyRecoverable(const std::vector<RecoveryRecord>& records);

// The state built from the records with startExclusive < LSN <= endInclusive,
// whatever their class: callers decide recoverability with FullyRecoverable.
// REQUIRES: records ascending by LSN.
BlockState ApplyRecoveryRecords(const std::vector<RecoveryRecord>& records, std::uint64_t startExclusive,
                                std::uint64_t endInclusive);

}  // namespace distsim

#endif  // DISTSIM_RECOVERY_H_
