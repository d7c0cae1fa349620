#include "distsim/fingerprint.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "distsim/variant.h"

namespace distsim {
namespace {

// ---- Writing ----------------------------------------------------------------
//
// Unsigned numbers are LEB128 varints (one byte below 128, as nearly every
// LSN, epoch and tick of a short walk is); a signed one is zigzagged first; a
// list is its length, then its items; a string is tagged as below.

// Strings repeat within a state (node ids, roles, kinds, the mode), so each
// distinct string is written once: a tag 2*length is followed by the
// string's bytes, and a tag 2*k+1 names the k-th string written so far. Only
// the first kInterned distinct strings are numbered; the reader numbers them
// the same way.
constexpr std::size_t kInterned = 32;

// Writes into a buffer sized ahead through a pointer of its own, so that a
// byte costs one store and not a capacity check of the string.
class writer {
 public:
  // Room made ahead at the start: a part of a state is tens of bytes, and
  // what it outgrows is grown as it is written.
  static constexpr std::size_t kSlack = 128;
  explicit writer(std::string& out) : out_(out) {
    const std::size_t at = out_.size();
    out_.resize(at + kSlack);
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  ~writer() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  void u(std::uint64_t v) {
    if (end_ - p_ < 10) grow(10);
    while (v >= 0x80) {
      *p_++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<char>(v);
  }
  void i(std::int64_t v) { u((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void b(bool v) {
    if (end_ == p_) grow(1);
    *p_++ = v ? '\1' : '\0';
  }
  [[gnu::always_inline]] inline void s(std::string_view v) {
    const std::uint64_t h = head(v);
    // A direct-mapped guess first: nearly every string of a state is one of
    // a dozen, each met many times. A wrong or empty slot falls back to the
    // scan, so the guess never changes the bytes.
    std::uint8_t& slot = slots_[((h ^ (v.size() * kSizeMix)) * kSlotMix) >> (64 - kSlotBits)];
    if (slot != 0 && matches(slot - 1, h, v)) return u(2 * (slot - 1) + 1);
    for (std::size_t k = 0; k < interned_; ++k) {
      if (matches(k, h, v)) {
        slot = static_cast<std::uint8_t>(k + 1);
        return u(2 * k + 1);
      }
    }
    if (interned_ < kInterned) {
      heads_[interned_] = h;
      strings_[interned_++] = v;
      slot = static_cast<std::uint8_t>(interned_);
    }
    u(2 * v.size());
    if (static_cast<std::size_t>(end_ - p_) < v.size()) grow(v.size());
    std::memcpy(p_, v.data(), v.size());
    p_ += v.size();
  }

 private:
  static constexpr int kSlotBits = 6;
  static constexpr std::uint64_t kSizeMix = 0x9e3779b97f4a7c15ull;
  static constexpr std::uint64_t kSlotMix = 0xbf58476d1ce4e5b9ull;

  bool matches(std::size_t k, std::uint64_t h, std::string_view v) const {
    return heads_[k] == h && strings_[k].size() == v.size() &&
           (v.size() <= 8 || std::memcmp(strings_[k].data() + 8, v.data() + 8, v.size() - 8) == 0);
  }
  // Eight bytes that, with v's size, tell v apart from any other string of
  // at most eight bytes: overlapping loads of fixed width cover every byte
  // (a short copy through memory followed by a wide load would stall it).
  // Longer strings are also compared past their first eight bytes.
  static std::uint64_t head(std::string_view v) {
    const char* p = v.data();
    const std::size_t n = v.size();
    if (n >= 8) return load<std::uint64_t>(p);
    if (n >= 4) return load<std::uint32_t>(p) | static_cast<std::uint64_t>(load<std::uint32_t>(p + n - 4)) << 32;
    if (n == 0) return 0;
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
           static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
           static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
  }
  template <typename T>
  static T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  void grow(std::size_t n) {
    const auto at = static_cast<std::size_t>(p_ - out_.data());
    out_.resize(std::max<std::size_t>(2 * out_.size(), at + n + 256));
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  std::string& out_;
  char* p_;
  char* end_;
  std::array<std::string_view, kInterned> strings_;  // views into the cluster being written
  std::array<std::uint64_t, kInterned> heads_;       // head() of each
  std::array<std::uint8_t, std::size_t{1} << kSlotBits> slots_{};  // 1 + a guessed index into strings_; 0: none
  std::size_t interned_ = 0;
};

template <typename E>
void putE(writer& out, const base::StringEnum<E>& e) {
  out.s(e.String());
}

void putWrite(writer& out, const Write& w) {
  out.u(w.LSN);
  out.u(w.Block);
  out.u(w.Value);
}

void putBlocks(writer& out, const BlockState& s) {
  out.u(s.size());
  for (const auto& [block, value] : s) {
    out.u(block);
    out.u(value);
  }
}

void putSnapshot(writer& out, const SnapshotState& s) {
  out.s(s.ID);
  out.u(s.LSN);
  putBlocks(out, s.State);
}

void putStorage(writer& out, const Storage& s) {
  out.u(s.WAL.size());
  for (const Write& w : s.WAL) putWrite(out, w);
  putBlocks(out, s.Extent);
  out.u(s.ReceivedLSN);
  out.u(s.FlushedLSN);
  out.u(s.CheckpointLSN);
  out.u(s.Snapshots.size());
  for (const auto& [id, snap] : s.Snapshots) {
    out.s(id);
    putSnapshot(out, snap);
  }
  out.b(s.BaseSnapshot.has_value());
  if (s.BaseSnapshot) putSnapshot(out, *s.BaseSnapshot);
}

// The id the explorer gives a snapshot node takes at lsn: "snap-<node>-<lsn>".
bool isDerivedSnapshotID(std::string_view id, std::string_view node, std::uint64_t lsn) {
  constexpr std::string_view kPrefix = "snap-";
  if (id.size() < kPrefix.size() + node.size() + 2 || id.substr(0, kPrefix.size()) != kPrefix ||
      id.substr(kPrefix.size(), node.size()) != node || id[kPrefix.size() + node.size()] != '-') {
    return false;
  }
  const std::string_view digits = id.substr(kPrefix.size() + node.size() + 1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size() && v == lsn &&
         (digits.size() == 1 || digits[0] != '0');
}

std::string derivedSnapshotID(std::string_view node, std::uint64_t lsn) {
  std::string id = "snap-";
  id += node;
  id += '-';
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, lsn);
  (void)ec;  // 20 digits always fit an unsigned 64-bit value
  id.append(buf, end);
  return id;
}

// A node's storage as the explorer identity has it: a snapshot whose key and
// id are the ones the explorer derives is written as a 0 and its LSN and
// state; any other as a 1, its key and all of it; a base snapshot without its
// id.
void putFutureStorage(writer& out, std::string_view node, const Storage& s) {
  out.u(s.WAL.size());
  for (const Write& w : s.WAL) putWrite(out, w);
  putBlocks(out, s.Extent);
  out.u(s.ReceivedLSN);
  out.u(s.FlushedLSN);
  out.u(s.CheckpointLSN);
  out.u(s.Snapshots.size());
  for (const auto& [id, snap] : s.Snapshots) {
    const bool derived = id == snap.ID && isDerivedSnapshotID(id, node, snap.LSN);
    out.b(!derived);
    if (derived) {
      out.u(snap.LSN);
      putBlocks(out, snap.State);
    } else {
      out.s(id);
      putSnapshot(out, snap);
    }
  }
  out.b(s.BaseSnapshot.has_value());
  if (s.BaseSnapshot) {
    out.u(s.BaseSnapshot->LSN);
    putBlocks(out, s.BaseSnapshot->State);
  }
}

void putMessage(writer& out, const Message& m) {
  putE(out, m.Kind);
  out.s(m.From);
  out.s(m.To);
  out.u(m.Epoch);
  putWrite(out, m.Write);
  out.u(m.TargetLSN);
}

void putFlags(writer& out, const std::map<std::string, bool>& flags) {
  out.u(flags.size());
  for (const auto& [id, on] : flags) {
    out.s(id);
    out.b(on);
  }
}

// ---- Reading ----------------------------------------------------------------

// Reads what the writers above wrote; the first failure sticks, and every
// later read answers zero, so a decoder checks once at the end.
class reader {
 public:
  explicit reader(std::string_view in) : in_(in) {}
  bool failed() const { return failed_; }
  bool done() const { return pos_ == in_.size(); }
  // Strings are numbered afresh from here on: a part of the explorer
  // identity's bytes begins.
  void newPart() { interned_ = 0; }
  std::size_t pos() const { return pos_; }
  // The next byte without reading it; -1 at the end or after a failure.
  int peek() const { return failed_ || pos_ >= in_.size() ? -1 : static_cast<unsigned char>(in_[pos_]); }

  std::uint64_t u() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (failed_ || pos_ >= in_.size()) return fail();
      const auto byte = static_cast<unsigned char>(in_[pos_++]);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return fail();
  }
  std::int64_t i() {
    const std::uint64_t z = u();
    return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
  }
  bool b() {
    if (failed_ || pos_ >= in_.size()) return fail() != 0;
    const char c = in_[pos_++];
    if (c != '\0' && c != '\1') return fail() != 0;
    return c == '\1';
  }
  // A number no greater than max.
  std::uint64_t upTo(std::uint64_t max) {
    const std::uint64_t v = u();
    return v > max ? fail() : v;
  }
  // A number other than 0.
  std::uint64_t positive() {
    const std::uint64_t v = u();
    return v == 0 ? fail() : v;
  }
  // A count of items, each at least one byte long: a count the remaining
  // bytes cannot hold is refused before anything is reserved for it.
  std::size_t count() {
    const std::uint64_t n = u();
    if (n > in_.size() - pos_) return static_cast<std::size_t>(fail());
    return static_cast<std::size_t>(n);
  }
  std::string s() {
    const std::uint64_t tag = u();
    if (failed_) return {};
    if (tag % 2 == 1) {
      if (tag / 2 >= interned_) {
        fail();
        return {};
      }
      return std::string(strings_[tag / 2]);
    }
    if (tag / 2 > in_.size() - pos_) {
      fail();
      return {};
    }
    const std::string_view v = in_.substr(pos_, tag / 2);
    pos_ += v.size();
    if (interned_ < kInterned) strings_[interned_++] = v;
    return std::string(v);
  }

 private:
  std::uint64_t fail() {
    failed_ = true;
    return 0;
  }
  std::string_view in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::array<std::string_view, kInterned> strings_;  // views into in_
  std::size_t interned_ = 0;
};

Write getWrite(reader& r) {
  Write w;
  w.LSN = r.u();
  w.Block = r.u();
  w.Value = r.u();
  return w;
}

BlockState getBlocks(reader& r) {
  BlockState s;
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    const std::uint64_t block = r.u();
    s[block] = r.u();
  }
  return s;
}

SnapshotState getSnapshot(reader& r) {
  SnapshotState s;
  s.ID = r.s();
  s.LSN = r.u();
  s.State = getBlocks(r);
  return s;
}

Storage getStorage(reader& r) {
  Storage s;
  const std::size_t wal = r.count();
  s.WAL.reserve(wal);
  for (std::size_t i = 0; i < wal && !r.failed(); ++i) s.WAL.push_back(getWrite(r));
  s.Extent = getBlocks(r);
  s.ReceivedLSN = r.u();
  s.FlushedLSN = r.u();
  s.CheckpointLSN = r.u();
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    std::string id = r.s();
    s.Snapshots[std::move(id)] = getSnapshot(r);
  }
  if (r.b()) s.BaseSnapshot = getSnapshot(r);
  return s;
}

Storage getFutureStorage(reader& r, std::string_view node) {
  Storage s;
  const std::size_t wal = r.count();
  s.WAL.reserve(wal);
  for (std::size_t i = 0; i < wal && !r.failed(); ++i) s.WAL.push_back(getWrite(r));
  s.Extent = getBlocks(r);
  s.ReceivedLSN = r.u();
  s.FlushedLSN = r.u();
  s.CheckpointLSN = r.u();
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    if (r.b()) {
      std::string id = r.s();
      s.Snapshots[std::move(id)] = getSnapshot(r);
      continue;
    }
    SnapshotState snap;
    snap.LSN = r.u();
    snap.State = getBlocks(r);
    snap.ID = derivedSnapshotID(node, snap.LSN);
    std::string id = snap.ID;
    s.Snapshots[std::move(id)] = std::move(snap);
  }
  if (r.b()) {
    SnapshotState base;
    base.LSN = r.u();
    base.State = getBlocks(r);
    s.BaseSnapshot = std::move(base);
  }
  return s;
}

Message getMessage(reader& r) {
  Message m;
  m.Kind = MessageKind(r.s());
  m.From = r.s();
  m.To = r.s();
  m.Epoch = r.u();
  m.Write = getWrite(r);
  m.TargetLSN = r.u();
  return m;
}

std::map<std::string, bool> getFlags(reader& r) {
  std::map<std::string, bool> flags;
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    std::string id = r.s();
    flags[std::move(id)] = r.b();
  }
  return flags;
}

// What follows the catch-up limit when the cluster runs under variants: a
// byte no default state has there (its bytes end with the limit), then the
// set's bits. Any other byte there is left to the "bytes after the state"
// error.
constexpr unsigned char kVariantsTag = 1;

// Where a pending write's Committed byte stands, this value says that a new
// epoch discarded it (promote-discards); no default state has it.
constexpr std::uint64_t kDiscarded = 2;

// The variant set as bits, one per variant at its VariantID's place, and
// back. False for an empty set or a bit no row of the table owns.
std::uint64_t variantBits(const VariantSet& set) {
  std::uint64_t bits = 0;
  for (const Variant& v : Variants()) {
    if (set.Has(v.ID)) bits |= std::uint64_t{1} << static_cast<unsigned>(v.ID);
  }
  return bits;
}
bool variantsOf(std::uint64_t bits, VariantSet& set) {
  set = VariantSet{};
  for (const Variant& v : Variants()) {
    if ((bits >> static_cast<unsigned>(v.ID)) & 1u) set.Add(v.ID);
  }
  return bits != 0 && variantBits(set) == bits;
}

// ---- Hashing ----------------------------------------------------------------

constexpr std::uint64_t kMul0 = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kMul1 = 0xbf58476d1ce4e5b9ull;
constexpr std::uint64_t kMul2 = 0x94d049bb133111ebull;

// splitmix64's finaliser: a bijection whose every output bit depends on every
// input bit.
constexpr std::uint64_t mix(std::uint64_t v) {
  v ^= v >> 30;
  v *= kMul1;
  v ^= v >> 27;
  v *= kMul2;
  v ^= v >> 31;
  return v;
}

constexpr std::uint64_t rotl(std::uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// Little-endian whatever the host, so that a fingerprint is one value
// everywhere.
std::uint64_t load64(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace

namespace {

void encodeFull(const Cluster& c, std::string& bytes) {
  writer out(bytes);
  out.u(c.Now);
  const Coordinator& co = c.Coordinator;
  out.u(co.Epoch);
  out.s(co.PrimaryID);
  putE(out, co.Mode);
  out.u(co.Members.size());
  for (const std::string& id : co.Members) out.s(id);
  out.u(co.CommittedLSN);
  out.u(c.Reference.writes.size());
  for (const Write& w : c.Reference.writes) putWrite(out, w);
  out.u(c.Reference.snapshots.size());
  for (const auto& [lsn, snap] : c.Reference.snapshots) {
    out.u(lsn);
    out.u(snap.LSN);
    putBlocks(out, snap.State);
  }
  putE(out, c.Protocol.Version);
  out.u(c.Nodes.size());
  for (const auto& [id, n] : c.Nodes) {
    out.s(id);
    out.s(n.ID);
    putE(out, n.Role);
    out.u(n.Epoch);
    out.b(n.Running);
    putStorage(out, n.Storage);
    putE(out, n.ReplicaState);
    out.i(n.CatchupAttempts);
  }
  out.u(c.Links.size());
  for (const auto& [from, row] : c.Links) {
    out.s(from);
    putFlags(out, row);
  }
  out.u(c.Queue.size());
  for (const inFlightMessage& m : c.Queue) {
    out.u(m.deliverAt);
    putMessage(out, m.msg);
  }
  out.u(c.Pending.size());
  for (const auto& [lsn, p] : c.Pending) {
    out.u(lsn);
    putWrite(out, p.Write);
    putFlags(out, p.DurableOn);
    // Committed as a bool's byte, or 2 and the epoch that discarded it, so
    // that a state without a discarded write keeps its bytes.
    if (p.DiscardedBy != 0) {
      out.u(kDiscarded);
      out.u(p.DiscardedBy);
    } else {
      out.b(p.Committed);
    }
    out.u(p.CommittedAt);
  }
  out.u(c.nextLSN);
  out.i(c.MaxCatchupAttempts);
  // Last, behind their tag, and only when there are any: see the header's
  // invariant (4).
  if (!c.Variants.Empty()) {
    out.u(kVariantsTag);
    out.u(variantBits(c.Variants));
  }
}

// The explorer identity's parts, each written by a writer of its own (its
// strings numbered afresh), so that one part's bytes depend on that part
// alone.
void putNodePart(std::string& bytes, const std::string& key, const NodeModel& n) {
  writer out(bytes);
  out.s(key);
  out.s(n.ID);
  out.u(n.Running ? n.Epoch : 0);
  out.b(n.Running);
  putFutureStorage(out, n.ID, n.Storage);
  putE(out, n.ReplicaState);
  out.i(n.CatchupAttempts);
}

void putLinksPart(std::string& bytes, const Cluster& c) {
  writer out(bytes);
  out.u(c.Links.size());
  for (const auto& [from, row] : c.Links) {
    out.s(from);
    putFlags(out, row);
  }
}

void encodeExplorer(const Cluster& c, std::string& bytes, StateParts* parts) {
  const auto mark = [&] {
    if (parts != nullptr) parts->Begin.push_back(static_cast<std::uint32_t>(bytes.size()));
  };
  if (parts != nullptr) parts->Begin.clear();
  const Coordinator& co = c.Coordinator;
  mark();
  {
    writer out(bytes);
    out.u(co.Epoch);
    out.s(co.PrimaryID);
    putE(out, co.Mode);
    out.u(co.Members.size());
    for (const std::string& id : co.Members) out.s(id);
    out.u(co.CommittedLSN);
    out.u(c.Reference.writes.size());
    for (const Write& w : c.Reference.writes) putWrite(out, w);
    out.u(c.Reference.snapshots.size());
    for (const auto& [lsn, snap] : c.Reference.snapshots) {
      out.u(lsn);
      out.u(snap.LSN);
      putBlocks(out, snap.State);
    }
    putE(out, c.Protocol.Version);
    out.u(c.Nodes.size());
  }
  for (const auto& [id, n] : c.Nodes) {
    mark();
    putNodePart(bytes, id, n);
  }
  mark();
  putLinksPart(bytes, c);
  mark();
  {
    writer out(bytes);
    const bool keepStale = c.Variants.Has(VariantID::ResendUnacked);
    const auto live = [&](const inFlightMessage& m) { return keepStale || m.msg.Epoch >= co.Epoch; };
    out.u(static_cast<std::uint64_t>(std::count_if(c.Queue.begin(), c.Queue.end(), live)));
    for (const inFlightMessage& m : c.Queue) {
      if (!live(m)) continue;
      out.u(m.deliverAt > c.Now ? m.deliverAt - c.Now : 1);
      putMessage(out, m.msg);
    }
    out.u(c.Pending.size());
    for (const auto& [lsn, p] : c.Pending) {
      out.u(lsn);
      // A discarded write is settled as a committed one is: what it was,
      // who acknowledged it and which epoch discarded it no step or check
      // reads again.
      if (p.DiscardedBy != 0) {
        out.u(kDiscarded);
        continue;
      }
      out.b(p.Committed);
      if (!p.Committed) {
        putWrite(out, p.Write);
        putFlags(out, p.DurableOn);
      }
    }
    out.u(c.nextLSN);
    out.i(c.MaxCatchupAttempts);
    if (!c.Variants.Empty()) {
      out.u(kVariantsTag);
      out.u(variantBits(c.Variants));
    }
  }
  mark();
}

}  // namespace

void EncodeState(const Cluster& c, std::string& bytes, StateIdentity identity) {
  if (identity == StateIdentity::Full) return encodeFull(c, bytes);
  encodeExplorer(c, bytes, nullptr);
}

void EncodeState(const Cluster& c, std::string& bytes, StateParts& parts) { encodeExplorer(c, bytes, &parts); }

void EncodeNodePart(const Cluster& c, const std::string& id, std::string& bytes) {
  const auto it = c.Nodes.find(id);
  if (it != c.Nodes.end()) putNodePart(bytes, it->first, it->second);
}

void EncodeLinksPart(const Cluster& c, std::string& bytes) { putLinksPart(bytes, c); }

std::uint64_t FingerprintBytes(std::string_view bytes) {
  // Each 8-byte word is mixed on its own and folded in by a rotate and a
  // multiply, so that words that trade places change the result; the length
  // goes in first, so that trailing zero bytes count.
  std::uint64_t h = mix(bytes.size() ^ kMul0);
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = load64(bytes.data() + i, 8);
    h = rotl(h ^ mix(w + kMul0), 29) * kMul1;
  }
  if (i < bytes.size()) h = rotl(h ^ mix(load64(bytes.data() + i, bytes.size() - i) + kMul2), 29) * kMul1;
  return mix(h);
}

std::uint64_t Fingerprint(const Cluster& c, StateIdentity identity) {
  std::string bytes;
  EncodeState(c, bytes, identity);
  return FingerprintBytes(bytes);
}

namespace {

base::Error finishDecode(reader& r, std::string_view bytes, Cluster& out) {
  if (r.peek() == kVariantsTag) {
    // An empty set is never written (the default state ends before it), so
    // it is refused as a second spelling of that state; so is a bit no
    // variant owns.
    r.u();
    const std::uint64_t bits = r.u();
    if (!r.failed() && !variantsOf(bits, out.Variants)) {
      return base::Errorf("distsim: state bytes: variant bits %d name no set of variants", bits);
    }
  }
  if (r.failed()) return base::Errorf("distsim: state bytes: cut short or malformed near byte %d", r.pos());
  if (!r.done()) return base::Errorf("distsim: state bytes: %d bytes after the state", bytes.size() - r.pos());
  return {};
}

base::Error decodeFull(std::string_view bytes, Cluster& out) {
  out = Cluster{};
  reader r(bytes);
  out.Now = r.u();
  Coordinator& co = out.Coordinator;
  co.Epoch = r.u();
  co.PrimaryID = r.s();
  co.Mode = CommitMode(r.s());
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) co.Members.push_back(r.s());
  co.CommittedLSN = r.u();
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) out.Reference.writes.push_back(getWrite(r));
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    const std::uint64_t key = r.u();
    Snapshot snap;
    snap.LSN = r.u();
    snap.State = getBlocks(r);
    out.Reference.snapshots[key] = std::move(snap);
  }
  out.Protocol.Version = ProtocolVersion(r.s());
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    std::string id = r.s();
    NodeModel node;
    node.ID = r.s();
    node.Role = Role(r.s());
    node.Epoch = r.u();
    node.Running = r.b();
    node.Storage = getStorage(r);
    node.ReplicaState = ReplicaNodeState(r.s());
    node.CatchupAttempts = static_cast<int>(r.i());
    out.Nodes[std::move(id)] = std::move(node);
  }
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    std::string from = r.s();
    out.Links[std::move(from)] = getFlags(r);
  }
  const std::size_t queued = r.count();
  out.Queue.reserve(queued);
  for (std::size_t i = 0; i < queued && !r.failed(); ++i) {
    inFlightMessage m;
    m.deliverAt = r.u();
    m.msg = getMessage(r);
    out.Queue.push_back(std::move(m));
  }
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    const std::uint64_t lsn = r.u();
    PendingCommit p;
    p.Write = getWrite(r);
    p.DurableOn = getFlags(r);
    if (const std::uint64_t settled = r.upTo(kDiscarded); settled == kDiscarded) {
      p.DiscardedBy = r.positive();
    } else {
      p.Committed = settled == 1;
    }
    p.CommittedAt = r.u();
    out.Pending[lsn] = std::move(p);
  }
  out.nextLSN = r.u();
  out.MaxCatchupAttempts = static_cast<int>(r.i());
  return finishDecode(r, bytes, out);
}

base::Error decodeExplorer(std::string_view bytes, Cluster& out, StateParts* parts) {
  out = Cluster{};
  reader r(bytes);
  if (parts != nullptr) parts->Begin.clear();
  const auto part = [&] {
    r.newPart();
    if (parts != nullptr) parts->Begin.push_back(static_cast<std::uint32_t>(r.pos()));
  };
  part();
  Coordinator& co = out.Coordinator;
  co.Epoch = r.u();
  co.PrimaryID = r.s();
  co.Mode = CommitMode(r.s());
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) co.Members.push_back(r.s());
  co.CommittedLSN = r.u();
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) out.Reference.writes.push_back(getWrite(r));
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    const std::uint64_t key = r.u();
    Snapshot snap;
    snap.LSN = r.u();
    snap.State = getBlocks(r);
    out.Reference.snapshots[key] = std::move(snap);
  }
  out.Protocol.Version = ProtocolVersion(r.s());
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    part();
    std::string id = r.s();
    NodeModel node;
    node.ID = r.s();
    node.Role = node.ID == co.PrimaryID ? Role::Primary : Role::Replica;
    node.Epoch = r.u();
    node.Running = r.b();
    node.Storage = getFutureStorage(r, node.ID);
    node.ReplicaState = ReplicaNodeState(r.s());
    node.CatchupAttempts = static_cast<int>(r.i());
    out.Nodes[std::move(id)] = std::move(node);
  }
  part();
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    std::string from = r.s();
    out.Links[std::move(from)] = getFlags(r);
  }
  part();
  const std::size_t queued = r.count();
  out.Queue.reserve(queued);
  for (std::size_t i = 0; i < queued && !r.failed(); ++i) {
    inFlightMessage m;
    m.deliverAt = r.u();
    m.msg = getMessage(r);
    out.Queue.push_back(std::move(m));
  }
  for (std::size_t n = r.count(); n > 0 && !r.failed(); --n) {
    const std::uint64_t lsn = r.u();
    PendingCommit p;
    const std::uint64_t settled = r.upTo(kDiscarded);
    p.Committed = settled == 1;
    if (settled == kDiscarded) {
      // Which epoch discarded it is not kept (see above): any epoch before
      // the current one reads the same, and 1 is before every other.
      p.Write.LSN = lsn;
      p.DiscardedBy = 1;
    } else if (p.Committed) {
      p.Write.LSN = lsn;
    } else {
      p.Write = getWrite(r);
      p.DurableOn = getFlags(r);
    }
    out.Pending[lsn] = std::move(p);
  }
  out.nextLSN = r.u();
  out.MaxCatchupAttempts = static_cast<int>(r.i());
  base::Error err = finishDecode(r, bytes, out);
  if (parts != nullptr) parts->Begin.push_back(static_cast<std::uint32_t>(bytes.size()));
  return err;
}

}  // namespace

base::Error DecodeState(std::string_view bytes, Cluster& out, StateIdentity identity) {
  if (identity == StateIdentity::Full) return decodeFull(bytes, out);
  return decodeExplorer(bytes, out, nullptr);
}

base::Error DecodeState(std::string_view bytes, Cluster& out, StateParts& parts) {
  return decodeExplorer(bytes, out, &parts);
}

}  // namespace distsim
