#include "distsim/recovery.h"

namespace distsim {

base::FieldList FormatFields(const RecoveryRecord& r) {
  return base::Fields("Write", r.Write, "Class", r.Class, "PayloadResolvable", r.PayloadResolvable);
}

bool FullyRecoverable(const std::vector<RecoveryRecord>& records) {
  for (const RecoveryRecord& r : records) {
    if (r.Class == RecoveryClass::WALInline) continue;
    if (r.Class == RecoveryClass::ExtentReferenced && r.PayloadResolvable) continue;
    // An unresolvable reference, or a class we do not know how to read back:
    // the log cannot be replayed and the replica needs a rebuild.
    return false;
  }
  return true;
}

BlockState ApplyRecoveryRecords(const std::vector<RecoveryRecord>& records, std::uint64_t startExclusive,
                                std::uint64_t endInclusive) {
  BlockState state;
  for (const RecoveryRecord& r : records) {
    if (r.Write.LSN <= startExclusive) continue;
    if (r.Write.LSN > endInclusive) break;
    state[r.Write.Block] = r.Write.Value;
  }
  return state;
}

}  // namespace distsim
