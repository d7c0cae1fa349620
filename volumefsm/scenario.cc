// Snapshots and the step runner.
#include "volumefsm/scenario.h"

namespace volumefsm {

volumefsm::Snapshot Model::Snapshot(const std::string& step) const {
  // Inside this member function the plain name Snapshot finds the method, so the struct needs its
  // namespace. The acknowledgement gate is evaluated at the current head, not at an LSN chosen by
  // the caller.
  volumefsm::Snapshot s{.Step = step,
                        .Epoch = Epoch,
                        .PrimaryID = PrimaryID,
                        .PrimaryState = PrimaryState,
                        .HeadLSN = HeadLSN,
                        .WriteGate = WriteAdmission(),
                        .AckGate = AckAdmission(HeadLSN)};
  // Only the state and flushed LSN are copied per replica; the std::map in the snapshot keeps them
  // sorted by identifier.
  for (const auto& [id, replica] : Replicas) {
    s.Replicas.emplace(id, ReplicaSnapshot{.State = replica.FSM.State, .FlushedLSN = replica.FSM.ReplicaFlushedLSN});
  }
  return s;
}

ScenarioResult RunScenario(Model& model, const std::vector<ScenarioStep>& steps) {
  ScenarioResult result;
  // One slot more than the steps, for the initial snapshot: three steps reserve four.
  result.Trace.reserve(steps.size() + 1);
  result.Trace.push_back(model.Snapshot("initial"));
  for (const ScenarioStep& step : steps) {
    // A rejected step adds no snapshot. If the second of three fails, Trace holds "initial" and
    // the first step, and the third is never applied.
    if (base::Error err = model.Apply(step.Event)) {
      result.Err = base::Errorf("scenario step %q: %w", step.Name, err);
      return result;
    }
    result.Trace.push_back(model.Snapshot(step.Name));
  }
  return result;
}

base::FieldList FormatFields(const ScenarioStep& s) { return base::Fields("Name", s.Name, "Event", s.Event); }

base::FieldList FormatFields(const ReplicaSnapshot& r) {
  return base::Fields("State", r.State, "FlushedLSN", r.FlushedLSN);
}

base::FieldList FormatFields(const Snapshot& s) {
  return base::Fields("Step", s.Step, "Epoch", s.Epoch, "PrimaryID", s.PrimaryID, "PrimaryState", s.PrimaryState,
                      "HeadLSN", s.HeadLSN, "WriteGate", s.WriteGate, "AckGate", s.AckGate, "Replicas",
                      s.Replicas);
}

}  // namespace volumefsm
