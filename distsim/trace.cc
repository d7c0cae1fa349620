// The simulator's trace: records, their notes as text, and the outcome and
// fence texts.
#include "distsim/trace.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/format.h"

namespace distsim {
namespace {

// A record with a note kind this file does not know is a bug of ours: it
// stops the program in every build rather than print a wrong line.
[[noreturn]] void fail(const char* what) {
  // The message is written before the abort, which ends the program without running destructors or
  // exit handlers.
  std::fprintf(stderr, "distsim: %s\n", what);
  std::abort();
}

}  // namespace

// The returned views point at string literals, so they stay valid for the whole run. The switch
// has no default, which lets a compiler warn when a new Outcome has no text.
std::string_view OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::None:
      return "";
    case Outcome::Delivered:
      return "delivered";
    case Outcome::CutOff:
      return "dropped";
    case Outcome::Fenced:
      return "fenced";
    case Outcome::Rejected:
      return "rejected";
    case Outcome::Waiting:
      return "waiting";
    case Outcome::Blocked:
      return "blocked";
    case Outcome::Ignored:
      return "ignored";
  }
  // Reached only by a value outside the enumerators, which reads like None.
  return "";
}

std::string_view FenceText(Fence f) {
  switch (f) {
    case Fence::None:
      return "";
    case Fence::NodeDown:
      return "node_down";
    case Fence::EpochMismatch:
      return "epoch_mismatch";
    case Fence::LinkDown:
      return "link_down";
  }
  // As in OutcomeText, a value that is no enumerator gives the empty text instead of stopping the
  // program.
  return "";
}

std::uint64_t Trace::View::WriteLSN() const {
  switch (rec_->Event.Kind) {
    case EvWriteStart:
      // A write start carries its new LSN in Aux, and only when its note is Write. With any other
      // note, such as a rejected write, Aux is not a new LSN and the answer is 0.
      return rec_->Note == NoteKind::Write ? rec_->Aux : 0;
    case EvShipEntry:
    case EvShipDeliver:
      return rec_->Event.LSN;
    default:
      return rec_->Event.TargetLSN;
  }
}

void Trace::Append(const TraceRecord& rec) {
  if (rec.Silent) {
    // The current size_ is the index the next printed record will get. A silent record stored with
    // 3 is therefore visited by ForEachRecord after record 2 and before record 3. Since size_
    // never falls, silent_ stays sorted by this number, which that walk relies on.
    silent_.push_back(SilentRecord{size_, rec});
    return;
  }
  // A chunk is added when the count is a multiple of kChunk, including 0: record 4096 opens chunk
  // 1 and goes to slot 0. Growing chunks_ moves only the pointers, so references to printed
  // records stay valid.
  if (size_ % kChunk == 0) chunks_.push_back(std::make_unique_for_overwrite<TraceRecord[]>(kChunk));
  chunks_[size_ / kChunk][size_ % kChunk] = rec;
  ++size_;
}

// The index returned belongs in the Aux of a Text or PromoteFailed record of this same trace.
// Texts are never removed or merged, so an index keeps its meaning.
std::uint64_t Trace::KeepText(std::string text) {
  texts_.push_back(std::move(text));
  return texts_.size() - 1;
}

std::string Trace::NoteText(const TraceRecord& rec) const {
  const SimEvent& e = rec.Event;
  // These three names are looked up for every record, whether its note uses them or not, so the
  // ids must be valid in each of them.
  const std::string& node = Name(e.Node);
  const std::string& from = Name(e.From);
  const std::string& to = Name(e.To);
  switch (rec.Note) {
    case NoteKind::Text:
      return texts_[rec.Aux];
    case NoteKind::WriteRejected:
      return "write rejected: no valid primary";
    case NoteKind::Write:
      return base::Sprintf("write block=%d LSN=%d", e.Block, rec.Aux);
    case NoteKind::Ship:
      return base::Sprintf("ship LSN=%d to %s, deliver@%d", e.LSN, to, rec.Aux);
    case NoteKind::Deliver:
      return base::Sprintf("deliver LSN=%d on %s, receivedLSN=%d", e.LSN, node, rec.Aux);
    case NoteKind::Drop:
      // The receiver is the event's Node here, since the event is the arrival; a ship note takes
      // it from To instead.
      return base::Sprintf("drop LSN=%d to %s (link down)", e.LSN, node);
    case NoteKind::BarrierSend:
      return base::Sprintf("barrier LSN=%d to %s", e.TargetLSN, to);
    case NoteKind::BarrierWaiting:
      return base::Sprintf("barrier LSN=%d waiting (received=%d)", e.TargetLSN, rec.Aux);
    case NoteKind::BarrierDeliver:
      return base::Sprintf("barrier deliver LSN=%d, fsync scheduled", e.TargetLSN);
    case NoteKind::Fsync:
      return base::Sprintf("fsync LSN=%d on %s, flushedLSN=%d", e.TargetLSN, node, rec.Aux);
    case NoteKind::AckDropped:
      return base::Sprintf("ack LSN=%d from %s DROPPED (node down or stale epoch)", e.TargetLSN, from);
    case NoteKind::Ack:
      return base::Sprintf("ack LSN=%d from %s, durable=%d", e.TargetLSN, from, rec.Aux);
    case NoteKind::Crash:
      return base::Sprintf("CRASH %s", node);
    case NoteKind::Restart:
      return base::Sprintf("RESTART %s epoch=%d", node, rec.Aux);
    case NoteKind::LinkDown:
      return base::Sprintf("LINK DOWN %s <-> %s", from, to);
    case NoteKind::LinkUp:
      return base::Sprintf("LINK UP %s <-> %s", from, to);
    case NoteKind::FlusherTick:
      return base::Sprintf("flusher tick %s checkpoint=%d", node, rec.Aux);
    case NoteKind::PromoteFailed:
      return base::Sprintf("promote %s FAILED: %v", Name(e.Promote), texts_[rec.Aux]);
    case NoteKind::Promote:
      return base::Sprintf("PROMOTE %s epoch=%d", Name(e.Promote), rec.Aux);
    case NoteKind::Discard:
      return base::Sprintf("discard LSN=%d: %s took the epoch without it, write rejected", rec.Aux, Name(e.Promote));
    case NoteKind::LockBlocked:
      return base::Sprintf("lock %s BLOCKED %s (held by %s)", Name(e.Lock), Name(e.Thread), Name(rec.Holder));
    case NoteKind::LockAcquired:
      return base::Sprintf("lock %s acquired by %s", Name(e.Lock), Name(e.Thread));
    case NoteKind::LockRejected:
      return base::Sprintf("lock %s release REJECTED: %s is not holder (held by %s)", Name(e.Lock), Name(e.Thread),
                           Name(rec.Holder));
    case NoteKind::LockReleased:
      // Names the holder kept in the record, not the event's Thread; the rejected release above
      // needs both because they differ.
      return base::Sprintf("lock %s released by %s", Name(e.Lock), Name(rec.Holder));
    case NoteKind::LockGranted:
      return base::Sprintf("lock %s granted to %s (was waiting)", Name(e.Lock), Name(e.Thread));
    // Only a reader of silent records gets here; Lines and indexing go through Record, which holds
    // printed ones alone.
    case NoteKind::Silent:
      return "";
  }
  // There is no default case above, so a compiler can warn about a kind without a text. A value
  // outside the enum ends here, and as fail never returns, no return is needed.
  fail("trace record with an unknown note kind");
}

// Builds a new entry on every call, turning name ids into strings and formatting the note. Code
// that needs only a field or two does less work through At. The index is not checked and must be
// below size().
TraceEntry Trace::operator[](std::size_t i) const {
  const TraceRecord& rec = Record(i);
  return TraceEntry{rec.Event.Time, Materialize(rec.Event, *names_), NoteText(rec)};
}

std::string Trace::Lines(std::size_t first, std::size_t last) const {
  std::string out;
  for (std::size_t i = first; i < last; ++i) out += line(Record(i));
  return out;
}

std::string Trace::NumberedLines(std::size_t first, std::size_t last) const {
  // The width comes from the whole trace, not the range, so separate excerpts line up: with 1000
  // records the last index is 999 and the width 3. An empty trace is handled apart because size_ -
  // 1 would wrap around.
  const std::size_t width = size_ == 0 ? 1 : std::to_string(size_ - 1).size();
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    const std::string n = std::to_string(i);
    // No index below size() has more digits than width, so this unsigned subtraction cannot wrap
    // as long as last <= size() holds.
    out.append(width - n.size(), ' ');
    out += "#" + n + " " + line(Record(i));
  }
  return out;
}

std::ptrdiff_t Trace::LastLineOf(std::uint64_t id) const {
  // The test compares i before lowering it, so the body sees size_ - 1 down to 0 and the unsigned
  // index never goes below zero in use. An empty trace skips the loop. Silent records are not
  // searched, so an event that left only those gives -1.
  for (std::size_t i = size_; i-- > 0;) {
    if (Record(i).Event.ID == id) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::string Trace::line(const TraceRecord& rec) const {
  return base::Sprintf("[t=%d] %s on %s: %s\n", rec.Event.Time, rec.Event.Kind, Name(rec.Event.Node), NoteText(rec));
}

}  // namespace distsim
