// Text forms of snapshots and traces.
#include <string>
#include <vector>

#include "base/format.h"
#include "volumefsm/scenario.h"

namespace volumefsm {

// Renders a snapshot as key=value parts joined by spaces, and a trace as those texts in vector
// order, with FormatTrace calling FormatSnapshot for each element.
std::string FormatSnapshot(const Snapshot& s) {
  std::vector<std::string> parts = {
      base::Sprintf("step=%s", s.Step),
      base::Sprintf("epoch=%d", s.Epoch),
      base::Sprintf("primary=%s/%s", s.PrimaryID, s.PrimaryState),
      base::Sprintf("head=%d", s.HeadLSN),
      base::Sprintf("write=%t:%s", s.WriteGate.Allowed, s.WriteGate.Reason),
      base::Sprintf("ack=%t:%s", s.AckGate.Allowed, s.AckGate.Reason),
  };
  // The map is ordered by identifier (byte-wise), which is the order wanted.
  for (const auto& [id, replica] : s.Replicas) {
    parts.push_back(base::Sprintf("%s=%s@%d", id, replica.State, replica.FlushedLSN));
  }
  std::string line;
  for (const std::string& part : parts) {
    // The first part starts with "step=", so line is non-empty from then on and this test puts
    // spaces only between parts.
    if (!line.empty()) line += ' ';
    line += part;
  }
  return line;
}

std::string FormatTrace(const std::vector<Snapshot>& trace) {
  std::string text;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    // Two snapshots get one newline between them and none at the end; an empty trace gives an
    // empty string.
    if (i > 0) text += '\n';
    text += FormatSnapshot(trace[i]);
  }
  return text;
}

}  // namespace volumefsm
