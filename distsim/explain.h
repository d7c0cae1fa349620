// What broke and why, in the protocol's words: for a violation, the safety
// promise it breaks, its facts as a sentence (which node lacks which write,
// where the write is durable, the hole in a log) and the events that made the
// violating condition, not only the one that detected it.
//
// Everything is read from the models' data: the violation's facts, the
// cluster as the run left it, the simulator's trace records or the
// explorer's steps and delivery log. Nothing here parses a message. Each
// fact is stated as a value (distsim/fact.h) and the text is made from them,
// so what the text says can be checked against the run, fact by fact.
//
// Thread-compatible: pure functions of their arguments.
#ifndef DISTSIM_EXPLAIN_H_
#define DISTSIM_EXPLAIN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "distsim/cluster.h"
#include "distsim/explorer.h"
#include "distsim/fact.h"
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
  std::vector<Fact> Stated;   // what the run shows, the violation's own finding first
  std::string Facts;          // the Sentence of each of Stated, joined by "; "
  std::vector<Cause> Causes;  // in the order they happened

  // "<property> — violated: <facts>".
  std::string Line() const;
};

// The property and facts of v, with what the cluster c (as the run left
// it) says about the writes and logs concerned: each node's copy of the
// write concerned, as data (held or not) and as counted (acknowledged or
// not), and, where the two disagree, whatever the cluster alone shows.
Explanation Explain(const Violation& v, const Cluster& c);

// Explain, with what the simulator's trace and queue add: who wrote and
// acknowledged the write and when, acknowledgements fenced, lost with a
// crashed node or in flight, entries in flight; and the causes.
Explanation ExplainSimulator(const Violation& v, const Simulator& sim);

// Explain, with what an explorer walk's steps, delivery log and queue add
// (as ExplainSimulator, and the rebuilds that took a write away); r is the
// walk that found v.
Explanation ExplainExplorer(const Violation& v, const RandomResult& r);

// One delivery attempt of the cluster's transport in a line:
//   "t=7 write LSN 1 r1->p: fenced by node_down".
std::string DeliveryLine(const DeliveryResult& d);

// One node's log in a line, marking a hole:
//   "log r1: holds 2-3 (received 3, flushed 3); lacks 1: a hole".
std::string LogLine(const std::string& id, const Storage& s);

}  // namespace distsim

#endif  // DISTSIM_EXPLAIN_H_
