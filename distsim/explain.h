// What broke and why, in the protocol's words: for a violation, the safety
// promise it breaks, its facts as a sentence (which node lacks which write,
// where the write is durable, the hole in a log) and the events that made the
// violating condition, not only the one that detected it.
//
// Everything is read from the models' data: the violation's facts, the
// cluster as the run left it, the simulator's trace records or the
// explorer's delivery log. Nothing here parses a message.
//
// Thread-compatible: pure functions of their arguments.
#ifndef DISTSIM_EXPLAIN_H_
#define DISTSIM_EXPLAIN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "distsim/cluster.h"
#include "distsim/held.h"
#include "distsim/invariants.h"
#include "distsim/simulator.h"

namespace distsim {

// One event that helped make a violation.
struct Cause {
  int Row = -1;      // the simulator trace row (-1: a record the trace leaves out, or an explorer delivery)
  std::string Text;  // "t=9 ShipDeliver on r1: LSN 2 arrived before LSN 1"
};

struct Explanation {
  std::string Property;       // "a promoted node holds the committed history"
  std::string Facts;          // "promoted r1 lacks LSN 1 (block 2), committed at t=12, durable on p, r2; ..."
  std::vector<Cause> Causes;  // in the order they happened

  // "<property> — violated: <facts>".
  std::string Line() const;
};

// The property and facts of v, with what the cluster c (as the run left
// it) says about the writes and logs concerned.
Explanation Explain(const Violation& v, const Cluster& c);

// Explain, with the causes found in a simulator run's trace.
Explanation ExplainSimulator(const Violation& v, const Simulator& sim);

// Explain, with the causes found in an explorer cluster's delivery log.
Explanation ExplainExplorer(const Violation& v, const Cluster& c);

// One delivery attempt of the cluster's transport in a line:
//   "t=7 write LSN 1 r1->p: fenced by node_down".
std::string DeliveryLine(const DeliveryResult& d);

// One node's log in a line, marking a hole:
//   "log r1: holds 2-3 (received 3, flushed 3); lacks 1: a hole".
std::string LogLine(const std::string& id, const Storage& s);

}  // namespace distsim

#endif  // DISTSIM_EXPLAIN_H_
