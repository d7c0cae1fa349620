// The simulator's trace: one compact record per executed event, with what
// the event achieved as typed values (Outcome, Fence) and its note as a kind
// with numbers (NoteKind), made into text only when the trace is read.
//
// Invariants:
//   (1) Records are only appended; record i never changes or moves once
//       written.
//   (2) Every NameID in a record is valid in the shared NameTable.
//   (3) Silent records are kept apart, each with the number of printed
//       records before it, so that indices, size(), Lines() and iteration
//       see exactly the printed trace; ForEachRecord sees both, in the order
//       they were recorded.
//   (4) A note's text depends only on its record and the trace's kept texts:
//       reading a trace twice gives the same lines, byte for byte.
//
// Operations: Append and KeepText (the simulator's); reading by index,
// iteration, View, Lines, NoteText and ForEachRecord; OutcomeText and
// FenceText.
//
// Thread-compatible: a trace belongs to one simulator; a finished trace may
// be read from several threads at once.
#ifndef DISTSIM_TRACE_H_
#define DISTSIM_TRACE_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "distsim/sim_event.h"

namespace distsim {

// What a trace record's note says; each value names one fixed text, and the
// record's fields fill its placeholders (Trace::NoteText in trace.cc).
enum class NoteKind : std::uint8_t {
  Text,            // free text recorded by scenario code: texts[Aux]
  WriteRejected,   // "write rejected: no valid primary"
  Write,           // "write block=%d LSN=%d": Block, Aux = the new LSN
  Ship,            // "ship LSN=%d to %s, deliver@%d": LSN, To, Aux = delivery time
  Deliver,         // "deliver LSN=%d on %s, receivedLSN=%d": LSN, Node, Aux
  Drop,            // "drop LSN=%d to %s (link down)": LSN, Node
  BarrierSend,     // "barrier LSN=%d to %s": TargetLSN, To
  BarrierWaiting,  // "barrier LSN=%d waiting (received=%d)": TargetLSN, Aux
  BarrierDeliver,  // "barrier deliver LSN=%d, fsync scheduled": TargetLSN
  Fsync,           // "fsync LSN=%d on %s, flushedLSN=%d": TargetLSN, Node, Aux
  AckDropped,      // "ack LSN=%d from %s DROPPED (node down or stale epoch)": TargetLSN, From
  Ack,             // "ack LSN=%d from %s, durable=%d": TargetLSN, From, Aux
  Crash,           // "CRASH %s": Node
  Restart,         // "RESTART %s epoch=%d": Node, Aux
  LinkDown,        // "LINK DOWN %s <-> %s": From, To
  LinkUp,          // "LINK UP %s <-> %s": From, To
  FlusherTick,     // "flusher tick %s checkpoint=%d": Node, Aux
  PromoteFailed,   // "promote %s FAILED: %v": Promote, texts[Aux]
  Promote,         // "PROMOTE %s epoch=%d": Promote, Aux
  Discard,         // "discard LSN=%d: %s took the epoch without it, write rejected": Aux = the LSN, Promote
  LockBlocked,     // "lock %s BLOCKED %s (held by %s)": Lock, Thread, Holder
  LockAcquired,    // "lock %s acquired by %s": Lock, Thread
  LockRejected,    // "lock %s release REJECTED: %s is not holder (held by %s)": Lock, Thread, Holder
  LockReleased,    // "lock %s released by %s": Lock, Holder
  LockGranted,     // "lock %s granted to %s (was waiting)": Lock, Thread
  Silent,          // no note: a silent record (TraceRecord::Silent)
};

// What an executed event achieved; for a message, what became of it.
enum class Outcome : std::uint8_t {
  None,       // a local step, or a send that went out
  Delivered,  // a message arrived and was taken (an entry appended, a barrier
              // answered, an acknowledgement counted)
  CutOff,     // an entry arrived over a cut link and was lost ("drop ... (link down)");
              // its text is "dropped"
  Fenced,     // a message was refused for the reason in Fence: at the receiver
              // (node down, epoch mismatch, link down) or a sender that is down
  Rejected,   // the event was refused: no valid primary, a failed promotion,
              // a release by a thread that does not hold the lock
  Waiting,    // a barrier arrived before its entry and polls again
  Blocked,    // a lock request found the lock held and waits
  Ignored,    // nothing to act on: an unknown node, an acknowledgement of an
              // LSN with no pending write
};
// "", "delivered", "dropped", "fenced", "rejected", "waiting", "blocked", "ignored".
std::string_view OutcomeText(Outcome o);

// Why a message was fenced.
enum class Fence : std::uint8_t {
  None,
  NodeDown,       // "node_down": an end is missing or stopped
  EpochMismatch,  // "epoch_mismatch": the receiver is not at the coordinator's epoch
  LinkDown,       // "link_down": the link from sender to receiver is cut
};
// "", "node_down", "epoch_mismatch", "link_down": the cluster's reject reasons.
std::string_view FenceText(Fence f);

// One trace record: the event as it ran, the numbers its note needs and what
// it achieved. The note text is formatted only when someone reads it.
struct TraceRecord {
  SimEvent Event;         // the event; its Time is the record's time
  std::uint64_t Aux = 0;  // the note's own number, or an index into the texts
  std::uint64_t Committed = 0;  // the coordinator's committed LSN once the event ran
  NoteKind Note = NoteKind::Text;
  distsim::Outcome Outcome = distsim::Outcome::None;
  distsim::Fence Fence = distsim::Fence::None;
  // A record of an event the printed trace passes over in silence (a message
  // fenced without a note, an event with nothing to act on). It is data for
  // the tools; the trace's lines, entries and size never include it.
  bool Silent = false;
  // A lock's holder, for the notes that name it; for a write (NoteKind::Write)
  // the primary that took it, which is not the event's node when the primary
  // changed after the write was queued.
  NameID Holder = 0;
};

// One executed event and what it did, with names and the note formatted.
struct TraceEntry {
  std::uint64_t Time = 0;  // the event's Time (a hand-over note keeps the waiter's)
  distsim::Event Event;    // the event
  std::string Note;        // one human-readable line
};

// The trace of one simulator (see the top of this file).
//
// Reading: `trace[i]` (and iteration) gives the full TraceEntry; View(i) gives
// the record's fields by name, formatting the note only when Note() is called.
class Trace {
 public:
  // A read-only look at one record.
  class View {
   public:
    View(const Trace& trace, const TraceRecord& rec) : trace_(&trace), rec_(&rec) {}
    std::uint64_t Time() const { return rec_->Event.Time; }
    std::uint64_t ID() const { return rec_->Event.ID; }
    EventKind Kind() const { return rec_->Event.Kind; }
    const std::string& Node() const { return trace_->Name(rec_->Event.Node); }
    const std::string& From() const { return trace_->Name(rec_->Event.From); }
    const std::string& To() const { return trace_->Name(rec_->Event.To); }
    std::uint64_t LSN() const { return rec_->Event.LSN; }  // of a write; see WriteLSN
    // The LSN a record is about: the new write's for a write start, the
    // carried write's for ship and delivery, else the barrier's target.
    std::uint64_t WriteLSN() const;
    std::uint64_t Block() const { return rec_->Event.Block; }
    // When the entry a ship sends is due; 0 for every other record.
    std::uint64_t DueTime() const { return rec_->Note == NoteKind::Ship ? rec_->Aux : 0; }
    std::uint64_t TargetLSN() const { return rec_->Event.TargetLSN; }
    const std::string& Lock() const { return trace_->Name(rec_->Event.Lock); }
    const std::string& Thread() const { return trace_->Name(rec_->Event.Thread); }
    const std::string& PromoteID() const { return trace_->Name(rec_->Event.Promote); }
    distsim::Outcome Outcome() const { return rec_->Outcome; }
    distsim::Fence Fence() const { return rec_->Fence; }
    std::uint64_t Committed() const { return rec_->Committed; }
    // Where the event took effect: the primary that took a write, else the
    // event's node.
    const std::string& Where() const {
      return rec_->Note == NoteKind::Write && rec_->Holder != 0 ? trace_->Name(rec_->Holder) : Node();
    }
    bool Silent() const { return rec_->Silent; }
    std::string Note() const { return trace_->NoteText(*rec_); }
    const TraceRecord& Record() const { return *rec_; }

   private:
    const Trace* trace_;
    const TraceRecord* rec_;
  };

  // Iterates TraceEntry values, built as they are reached.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = TraceEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = TraceEntry;
    Iterator(const Trace* t, std::size_t i) : t_(t), i_(i) {}
    TraceEntry operator*() const { return (*t_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const Trace* t_;
    std::size_t i_;
  };

  // Iterates the records as Views, in order.
  class ViewRange {
   public:
    class Iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = View;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = View;
      Iterator(const Trace* t, std::size_t i) : t_(t), i_(i) {}
      View operator*() const { return t_->At(i_); }
      Iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator==(const Iterator& o) const { return i_ == o.i_; }

     private:
      const Trace* t_;
      std::size_t i_;
    };
    explicit ViewRange(const Trace& t) : t_(&t) {}
    Iterator begin() const { return Iterator(t_, 0); }
    Iterator end() const { return Iterator(t_, t_->size()); }

   private:
    const Trace* t_;
  };

  explicit Trace(std::shared_ptr<const NameTable> names) : names_(std::move(names)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  TraceEntry operator[](std::size_t i) const;
  TraceEntry back() const { return (*this)[size_ - 1]; }
  View At(std::size_t i) const { return View(*this, Record(i)); }
  ViewRange Views() const { return ViewRange(*this); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }
  // Record i. REQUIRES: i < size().
  const TraceRecord& Record(std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }

  // The trace lines of records [first, last), as TraceString prints them.
  // REQUIRES: first <= last <= size().
  std::string Lines(std::size_t first, std::size_t last) const;
  // The same lines, each led by its record's index, "#12 [t=9] ...", the
  // number by which an explanation's causes (Cause::Row), a run's page
  // (#event=N) and its data name the record. The numbers are right-aligned
  // to the widest index of the trace, so the lines stay in columns.
  // REQUIRES: first <= last <= size().
  std::string NumberedLines(std::size_t first, std::size_t last) const;
  // The number of the last printed line event id left (its ID), or -1 when
  // it left none: what to name an event by after which a check failed.
  std::ptrdiff_t LastLineOf(std::uint64_t id) const;
  // The note of rec. REQUIRES: rec belongs to this trace.
  std::string NoteText(const TraceRecord& rec) const;
  const std::string& Name(NameID id) const { return names_->Name(id); }

  // The silent records (invariant 3): how many, the i-th, and how many
  // printed records came before it.
  std::size_t SilentCount() const { return silent_.size(); }
  View SilentAt(std::size_t i) const { return View(*this, silent_[i].rec); }
  std::size_t SilentPosition(std::size_t i) const { return silent_[i].before; }
  // Calls f(View) for every record, printed and silent, in recording order.
  template <typename F>
  void ForEachRecord(F&& f) const;

  // Appends rec; a record marked Silent goes to the silent records.
  void Append(const TraceRecord& rec);
  // Keeps text for a record's Aux and returns its index.
  std::uint64_t KeepText(std::string text);

 private:
  // One printed line of rec, with its newline.
  std::string line(const TraceRecord& rec) const;

  std::shared_ptr<const NameTable> names_;
  // Records live in chunks of kChunk that never move: a long trace grows by
  // one chunk at a time instead of copying itself into a buffer twice its
  // size, which would double its peak memory.
  static constexpr std::size_t kChunk = 4096;
  std::vector<std::unique_ptr<TraceRecord[]>> chunks_;
  std::size_t size_ = 0;
  std::vector<std::string> texts_;  // free texts and promotion errors, by Aux
  struct SilentRecord {
    std::size_t before;  // printed records before it
    TraceRecord rec;
  };
  std::vector<SilentRecord> silent_;
};

template <typename F>
void Trace::ForEachRecord(F&& f) const {
  std::size_t next = 0;  // the next silent record
  for (std::size_t i = 0; i <= size_; ++i) {
    while (next < silent_.size() && silent_[next].before == i) f(SilentAt(next++));
    if (i < size_) f(At(i));
  }
}

}  // namespace distsim

#endif  // DISTSIM_TRACE_H_
