// Following a volume model through a scripted run: snapshots of its
// observable state (both admission gates included), a runner for named steps
// that records a snapshot after each, and the one-line and multi-line text
// forms of snapshots and traces.
//
// Snapshots are copies: later changes to the model do not show in them.
// Formatting lists replicas in ascending byte-wise order of their
// identifiers, so the same state always gives the same text.
//
// Single-threaded, like the model.
#ifndef VOLUMEFSM_SCENARIO_H_
#define VOLUMEFSM_SCENARIO_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "fsmv2/fsm.h"
#include "volumefsm/model.h"

namespace volumefsm {

struct ScenarioStep {
  std::string Name{};  // the step's label in traces and errors
  volumefsm::Event Event{};  // the volume event the step applies
};

struct ReplicaSnapshot {
  fsmv2::State State{};          // the replica state machine's state
  std::uint64_t FlushedLSN = 0;  // its ReplicaFlushedLSN
};

struct Snapshot {
  std::string Step{};                       // label given to Model::Snapshot
  std::uint64_t Epoch = 0;
  std::string PrimaryID{};
  volumefsm::PrimaryState PrimaryState{};
  std::uint64_t HeadLSN = 0;
  AdmissionDecision WriteGate{};            // WriteAdmission at that moment
  AdmissionDecision AckGate{};              // AckAdmission(HeadLSN) at that moment
  std::map<std::string, ReplicaSnapshot> Replicas{};  // every replica of the map, required or not
};

// The outcome of RunScenario: the snapshots taken, and the failing step's
// error if the run stopped early.
struct [[nodiscard]] ScenarioResult {
  std::vector<Snapshot> Trace;
  base::Error Err;
};

// Snapshots the model as "initial", then applies each step's event in order
// and snapshots it under the step's name. Stops at the first rejected event:
// the trace so far is returned (the model keeps the earlier steps' changes)
// with the error "scenario step <quoted name>: <model error>", whose cause is
// the model's error.
ScenarioResult RunScenario(Model& model, const std::vector<ScenarioStep>& steps);

// One line: step=, epoch=, primary=<id>/<state>, head=, write=<allowed>:<reason>,
// ack=<allowed>:<reason>, then <id>=<state>@<flushed> per replica in
// ascending identifier order, separated by single blanks.
std::string FormatSnapshot(const Snapshot& snapshot);

// The snapshots' lines in order, joined by a line feed (none after the last).
std::string FormatTrace(const std::vector<Snapshot>& trace);

base::FieldList FormatFields(const ScenarioStep& s);
base::FieldList FormatFields(const ReplicaSnapshot& r);
base::FieldList FormatFields(const Snapshot& s);

}  // namespace volumefsm

#endif  // VOLUMEFSM_SCENARIO_H_
