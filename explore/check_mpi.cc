#include "explore/check_mpi.h"

#include "base/format.h"

#if BLOCKCHECK_HAVE_MPI
#include <mpi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "explore/internal.h"
#endif

namespace explore {

std::string FormatMpiDepthStats(const MpiDepthStats& s) {
  const auto list = [](const std::vector<std::uint64_t>& v) {
    std::string out;
    for (std::uint64_t n : v) out += base::Sprintf(" %d", n);
    return out;
  };
  return base::Sprintf(
      "mpi depth %d: expanded%s; reached%s; new%s; held%s; bytes sent%s; received%s; waited %.2f s; exchange %.2f s\n",
      s.Depth, list(s.Expanded), list(s.Reached), list(s.Owned), list(s.Held), list(s.Sent), list(s.Received),
      s.WaitSeconds, s.ExchangeSeconds);
}

#if !BLOCKCHECK_HAVE_MPI

bool MpiBuilt() { return false; }

std::pair<std::unique_ptr<MpiProcess>, base::Error> MpiProcess::Start() {
  return {nullptr, base::Errorf("built without MPI: --mpi needs a build configured where MPI was found "
                                "(Open MPI's development files)")};
}
MpiProcess::~MpiProcess() = default;
base::Error MpiProcess::Agree(const base::Error& mine) const { return mine; }
std::uint64_t MpiProcess::Max(std::uint64_t v) const { return v; }

std::pair<CheckResult, base::Error> CheckExplorerMpi(const MpiProcess&, const CheckOptions&, const DepthDone&,
                                                     const std::function<void(const MpiDepthStats&)>&) {
  return {CheckResult{}, base::Errorf("built without MPI")};
}

#else

namespace {

// ---- Talking to the other processes ---------------------------------------------

// Length-prefixed strings, gathered from every process to every process.
std::vector<std::string> allGather(const std::string& mine, int size) {
  const int n = static_cast<int>(mine.size());
  std::vector<int> lens(static_cast<std::size_t>(size)), at(static_cast<std::size_t>(size));
  MPI_Allgather(&n, 1, MPI_INT, lens.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for (std::size_t i = 0; i < lens.size(); ++i) {
    at[i] = total;
    total += lens[i];
  }
  std::string all(static_cast<std::size_t>(total), '\0');
  MPI_Allgatherv(mine.data(), n, MPI_CHAR, all.data(), lens.data(), at.data(), MPI_CHAR, MPI_COMM_WORLD);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lens.size(); ++i) out.push_back(all.substr(static_cast<std::size_t>(at[i]), static_cast<std::size_t>(lens[i])));
  return out;
}

// Bytes this process sent to and got from the others (not itself).
struct traffic {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// What one process sends another in one round at most, over all of them:
// bounds the buffers (and keeps MPI's int counts far from overflow).
constexpr std::size_t kRoundBytes = std::size_t{64} << 20;

// Sends out[p] to process p and hands take(source, records, n) what each
// process sent this one, each source's records in the order it sent them,
// in rounds of at most kRoundBytes a process. Empties out. Collective.
template <typename T, typename Take>
void exchange(std::vector<std::vector<T>>& out, int me, Take take, traffic& t) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::size_t size = out.size();
  const std::size_t per = std::max<std::size_t>(1, kRoundBytes / sizeof(T) / size);
  std::uint64_t rounds = 0;
  for (const auto& o : out) rounds = std::max<std::uint64_t>(rounds, (o.size() + per - 1) / per);
  MPI_Allreduce(MPI_IN_PLACE, &rounds, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
  std::vector<std::size_t> done(size, 0);
  std::vector<int> sendCounts(size), sendAt(size), recvCounts(size), recvAt(size);
  std::vector<T> sendBuf, recvBuf;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    sendBuf.clear();
    for (std::size_t p = 0; p < size; ++p) {
      const std::size_t n = std::min(per, out[p].size() - done[p]);
      sendAt[p] = static_cast<int>(sendBuf.size() * sizeof(T));
      sendCounts[p] = static_cast<int>(n * sizeof(T));
      sendBuf.insert(sendBuf.end(), out[p].begin() + static_cast<std::ptrdiff_t>(done[p]),
                     out[p].begin() + static_cast<std::ptrdiff_t>(done[p] + n));
      done[p] += n;
      if (static_cast<int>(p) != me) t.sent += n * sizeof(T);
    }
    MPI_Alltoall(sendCounts.data(), 1, MPI_INT, recvCounts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    int total = 0;
    for (std::size_t p = 0; p < size; ++p) {
      recvAt[p] = total;
      total += recvCounts[p];
    }
    recvBuf.resize(static_cast<std::size_t>(total) / sizeof(T));
    MPI_Alltoallv(sendBuf.data(), sendCounts.data(), sendAt.data(), MPI_BYTE, recvBuf.data(), recvCounts.data(),
                  recvAt.data(), MPI_BYTE, MPI_COMM_WORLD);
    for (std::size_t p = 0; p < size; ++p) {
      const std::size_t n = static_cast<std::size_t>(recvCounts[p]) / sizeof(T);
      if (static_cast<int>(p) != me) t.received += n * sizeof(T);
      take(static_cast<int>(p), recvBuf.data() + static_cast<std::size_t>(recvAt[p]) / sizeof(T), n);
    }
  }
  for (auto& o : out) o = {};
}

// ---- A process's report of one depth, as bytes -----------------------------------

void put(std::string& b, std::uint64_t v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put(std::string& b, std::string_view s) {
  put(b, s.size());
  b.append(s);
}

class reader {
 public:
  explicit reader(std::string_view in) : in_(in) {}
  std::uint64_t U64() {
    std::uint64_t v = 0;
    if (at_ + sizeof v <= in_.size()) std::memcpy(&v, in_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
  std::string Str() {
    const std::uint64_t n = U64();
    const std::string s(in_.substr(std::min(at_, in_.size()), n));
    at_ += n;
    return s;
  }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

// What a process's expansion of a depth did, as every process learns it.
struct depthReport {
  std::string err;  // empty: none
  internal::DepthOutput out;
};

std::string encode(const base::Error& err, const internal::DepthOutput& o) {
  std::string b;
  put(b, err ? err.Message() : std::string());
  put(b, static_cast<std::uint64_t>(o.Row.Transitions));
  put(b, static_cast<std::uint64_t>(o.Row.States));
  put(b, static_cast<std::uint64_t>(o.Row.Violations));
  put(b, static_cast<std::uint64_t>(o.Row.Refusals));
  put(b, o.Expanded);
  put(b, o.Stopped);
  put(b, static_cast<std::uint64_t>(o.Signal));
  put(b, o.PeakBytes);
  put(b, o.PeakDiskBytes);
  put(b, o.ByKind.size());
  for (const auto& [kind, n] : o.ByKind) {
    put(b, kind);
    put(b, static_cast<std::uint64_t>(n));
  }
  put(b, o.Failures.size());
  for (const internal::DepthFailure& f : o.Failures) {
    put(b, f.Sig.Class.String());
    put(b, f.Sig.Text);
    put(b, f.Key);
    put(b, f.Draws);
    put(b, static_cast<std::uint64_t>(f.Count));
  }
  return b;
}

depthReport decode(std::string_view bytes) {
  depthReport r;
  reader in(bytes);
  r.err = in.Str();
  internal::DepthOutput& o = r.out;
  o.Row.Transitions = in.I64();
  o.Row.States = in.I64();
  o.Row.Violations = in.I64();
  o.Row.Refusals = in.I64();
  o.Expanded = in.U64();
  o.Stopped = in.Str();
  o.Signal = static_cast<int>(in.U64());
  o.PeakBytes = in.U64();
  o.PeakDiskBytes = in.U64();
  for (std::uint64_t n = in.U64(); n > 0; --n) {
    std::string kind = in.Str();
    o.ByKind[kind] = in.I64();
  }
  for (std::uint64_t n = in.U64(); n > 0; --n) {
    internal::DepthFailure f;
    f.Sig.Class = ParseFailureClass(in.Str()).first;  // written by this same build
    f.Sig.Text = in.Str();
    f.Key = in.U64();
    f.Draws = in.U64();
    f.Count = in.I64();
    o.Failures.push_back(std::move(f));
  }
  return r;
}

// ---- Fingerprint tables -----------------------------------------------------------

// An open-addressing table keyed by fingerprint (never 0), with a value per
// slot unless V is empty.
template <typename V>
class fpMap {
 public:
  V& Insert(std::uint64_t fp, bool& added) {
    if ((size_ + 1) * 4 > keys_.size() * 3) grow();
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t i = fp & mask;; i = (i + 1) & mask) {
      if (keys_[i] == fp) {
        added = false;
        return value(i);
      }
      if (keys_[i] == 0) {
        keys_[i] = fp;
        ++size_;
        added = true;
        return value(i);
      }
    }
  }
  V* Find(std::uint64_t fp) {
    if (keys_.empty()) return nullptr;
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t i = fp & mask;; i = (i + 1) & mask) {
      if (keys_[i] == fp) return &value(i);
      if (keys_[i] == 0) return nullptr;
    }
  }
  // f(fp, value) for each, in slot order: the same order for the same table.
  template <typename F>
  void ForEach(F f) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] != 0) f(keys_[i], value(i));
    }
  }
  std::size_t Size() const { return size_; }
  std::size_t Bytes() const { return keys_.capacity() * (sizeof(std::uint64_t) + (kHasValues ? sizeof(V) : 0)); }
  void Clear() {
    std::vector<std::uint64_t>().swap(keys_);
    std::vector<V>().swap(values_);
    size_ = 0;
  }

 private:
  static constexpr bool kHasValues = !std::is_empty_v<V>;
  V& value(std::size_t i) {
    if constexpr (kHasValues) {
      return values_[i];
    } else {
      return none_;
    }
  }
  void grow() {
    std::vector<std::uint64_t> keys(keys_.empty() ? 64 : keys_.size() * 2, 0);
    std::vector<V> values(kHasValues ? keys.size() : 0);
    const std::size_t mask = keys.size() - 1;
    for (std::size_t j = 0; j < keys_.size(); ++j) {
      if (keys_[j] == 0) continue;
      std::size_t i = keys_[j] & mask;
      while (keys[i] != 0) i = (i + 1) & mask;
      keys[i] = keys_[j];
      if constexpr (kHasValues) values[i] = values_[j];
    }
    keys_.swap(keys);
    values_.swap(values);
  }

  std::vector<std::uint64_t> keys_;
  std::vector<V> values_;
  std::size_t size_ = 0;
  V none_{};
};

struct noValue {};

// The process that owns a fingerprint: from bits 32 to 55, which neither a
// table's slot (its low bits, up to 2^32 slots) nor a shard (the top 8)
// uses. An owner's tables hold its fingerprints only: owners told apart by
// low bits would leave most of each table's home slots empty, and its
// probes would run on through the full ones.
int ownerOf(std::uint64_t fp, int size) {
  return static_cast<int>(((fp >> 32) & 0xffffffu) % static_cast<std::uint64_t>(size));
}

// The top bit of a reached state's key: its owner chose this process's
// transition as the state's first.
constexpr std::uint64_t kWon = std::uint64_t{1} << 63;

struct reachedBy {
  std::uint64_t key = 0;    // the smallest key of the transitions that reached it here (| kWon)
  std::uint64_t draws = 0;  // that transition's draws, packed
};

// The states this process reached in one depth, each with its smallest key;
// filled by the depth's jobs at once, in shards chosen by the top bits.
class reachedStates final : public internal::ClaimTable {
 public:
  explicit reachedStates(std::atomic<std::uint64_t>& bytes) : bytes_(bytes) {}
  ~reachedStates() override { Clear(); }

  // Without claims (the last depth) only the fingerprint is kept: a third
  // of the bytes, in the depth that reaches the most states.
  bool Add(std::uint64_t fp, std::uint64_t key, std::uint64_t draws, bool claims, bool& lowered) override {
    shard& s = shards_[fp >> (64 - kShardBits)];
    std::lock_guard<std::mutex> lock(s.mu);
    const std::size_t before = s.Bytes();
    bool added = false;
    if (!claims) {
      s.fps.Insert(fp, added);
    } else if (reachedBy& r = s.map.Insert(fp, added); added) {
      r = reachedBy{key, draws};
    } else if (key < r.key) {
      r = reachedBy{key, draws};
      lowered = true;
    }
    if (const std::size_t after = s.Bytes(); after != before) bytes_.fetch_add(after - before);
    return added;
  }
  // REQUIRES (this and the rest): no job runs.
  reachedBy* Find(std::uint64_t fp) { return shards_[fp >> (64 - kShardBits)].map.Find(fp); }
  // f(fp, reachedBy&) for each state noted with claims, in the same order
  // for the same table.
  template <typename F>
  void ForEach(F f) {
    for (shard& s : shards_) s.map.ForEach(f);
  }
  // f(fp) for each, noted with claims or without.
  template <typename F>
  void ForEachFingerprint(F f) {
    for (shard& s : shards_) {
      s.map.ForEach([&f](std::uint64_t fp, reachedBy&) { f(fp); });
      s.fps.ForEach([&f](std::uint64_t fp, noValue&) { f(fp); });
    }
  }
  std::uint64_t Size() const {
    std::uint64_t n = 0;
    for (const shard& s : shards_) n += s.map.Size() + s.fps.Size();
    return n;
  }
  void Clear() {
    for (shard& s : shards_) {
      bytes_.fetch_sub(s.Bytes());
      s.map.Clear();
      s.fps.Clear();
    }
  }

 private:
  static constexpr int kShardBits = 8;
  struct alignas(64) shard {
    std::mutex mu;
    fpMap<reachedBy> map;
    fpMap<noValue> fps;
    std::size_t Bytes() const { return map.Bytes() + fps.Bytes(); }
  };
  std::array<shard, std::size_t{1} << kShardBits> shards_;
  std::atomic<std::uint64_t>& bytes_;
};

// The path entries of one depth: the states at places Start[p] up to
// Start[p+1] are numbered by process p, which keeps each one's parent (its
// place a depth before) and draws.
struct pathLevel {
  std::vector<std::uint64_t> Start;
  std::vector<std::uint32_t> Parents;  // this process's share
  std::vector<std::uint64_t> Draws;
  std::uint64_t Bytes() const {
    return Parents.capacity() * sizeof(std::uint32_t) + Draws.capacity() * sizeof(std::uint64_t);
  }
};

// The walk of a transition of depth (its key and packed draws), from the
// path entries: one broadcast from the entry's process per step. Collective.
std::vector<std::vector<int>> walkOf(const std::vector<pathLevel>& levels, int me, int depth, std::uint64_t key,
                                     std::uint64_t draws) {
  std::vector<std::vector<int>> walk(static_cast<std::size_t>(depth));
  walk[static_cast<std::size_t>(depth) - 1] = internal::UnpackStepDraws(draws);
  std::uint64_t at = key >> internal::kKeyOrdinalBits;
  for (int d = depth - 1; d >= 1; --d) {
    const pathLevel& l = levels[static_cast<std::size_t>(d)];
    const int holder = static_cast<int>(std::upper_bound(l.Start.begin(), l.Start.end(), at) - l.Start.begin()) - 1;
    std::array<std::uint64_t, 2> entry{};
    if (holder == me) {
      const std::uint64_t i = at - l.Start[static_cast<std::size_t>(me)];
      entry = {l.Parents[i], l.Draws[i]};
    }
    MPI_Bcast(entry.data(), 2, MPI_UINT64_T, holder, MPI_COMM_WORLD);
    walk[static_cast<std::size_t>(d) - 1] = internal::UnpackStepDraws(entry[1]);
    at = entry[0];
  }
  return walk;
}

// Sends each kept record of files (record number, the process that
// numbered it, ascending by record; rank: its place by record number) to
// that process, in rounds of whole records, and returns the states this
// process is to expand: on disk in dir, and each one's place. When most of
// files stays here, files is kept as it is (what went elsewhere no longer
// expanded here) and what came is added to it; otherwise what stays goes
// through the same rounds, so that the next depth reads no block of states
// it does not expand. Collective; a local error (disk) is returned after
// the last round.
std::tuple<StateFiles, std::vector<std::uint32_t>, base::Error> moveStates(
    StateFiles files, std::vector<std::uint32_t> rank, const std::vector<std::pair<std::uint32_t, int>>& kept,
    int me, const std::string& dir, traffic& t) {
  int size = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const auto n = static_cast<std::size_t>(size);
  const auto staying =
      static_cast<std::uint64_t>(std::count_if(kept.begin(), kept.end(), [me](const auto& k) { return k.second == me; }));
  const bool keepFiles = staying > 0 && 2 * staying >= files.Count();
  StateWriter w(dir);
  std::vector<std::uint32_t> got;
  base::Error err;
  std::size_t block = 0;
  std::size_t next = 0;  // into kept
  std::string scratch, records;
  std::vector<std::string> out(n);
  std::vector<int> sendCounts(n), sendAt(n), recvCounts(n), recvAt(n);
  std::string sendBuf, recvBuf;
  for (int more = 1; more != 0;) {
    // Whole blocks until the round is full.
    std::size_t filled = 0;
    for (auto& o : out) o.clear();
    while (!err && block < files.Blocks() && filled < kRoundBytes) {
      // A block with nothing to send is not read.
      while (next < kept.size() && keepFiles && kept[next].second == me) ++next;
      if (next >= kept.size() || kept[next].first >= files.First(block) + files.Block(block).count) {
        ++block;
        continue;
      }
      if ((err = files.Read(block, scratch, records))) break;
      BlockRecords in(records);
      std::string_view bytes;
      for (std::uint64_t number = files.First(block); in.Next(bytes); ++number) {
        if (next >= kept.size() || kept[next].first != number) continue;
        const int to = kept[next++].second;
        if (keepFiles && to == me) continue;
        std::string& o = out[static_cast<std::size_t>(to)];
        const std::array<std::uint32_t, 2> head{rank[number], static_cast<std::uint32_t>(bytes.size())};
        o.append(reinterpret_cast<const char*>(head.data()), sizeof head);
        o.append(bytes);
        filled += sizeof head + bytes.size();
        rank[number] = internal::kNotExpanded;
      }
      if (in.failed()) err = base::Errorf("a block of stored states does not parse");
      ++block;
    }
    sendBuf.clear();
    for (std::size_t p = 0; p < n; ++p) {
      sendAt[p] = static_cast<int>(sendBuf.size());
      sendCounts[p] = static_cast<int>(out[p].size());
      sendBuf += out[p];
      if (static_cast<int>(p) != me) t.sent += out[p].size();
    }
    MPI_Alltoall(sendCounts.data(), 1, MPI_INT, recvCounts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    int total = 0;
    for (std::size_t p = 0; p < n; ++p) {
      recvAt[p] = total;
      total += recvCounts[p];
    }
    recvBuf.resize(static_cast<std::size_t>(total));
    MPI_Alltoallv(sendBuf.data(), sendCounts.data(), sendAt.data(), MPI_BYTE, recvBuf.data(), recvCounts.data(),
                  recvAt.data(), MPI_BYTE, MPI_COMM_WORLD);
    for (std::size_t p = 0; p < n; ++p) {
      if (static_cast<int>(p) != me) t.received += static_cast<std::uint64_t>(recvCounts[p]);
    }
    for (std::size_t at = 0; at + 8 <= recvBuf.size();) {
      std::array<std::uint32_t, 2> head{};
      std::memcpy(head.data(), recvBuf.data() + at, sizeof head);
      at += sizeof head;
      if (!err) err = w.Add(std::string_view(recvBuf).substr(at, head[1]));
      got.push_back(head[0]);
      at += head[1];
    }
    more = err || block >= files.Blocks() ? 0 : 1;
    MPI_Allreduce(MPI_IN_PLACE, &more, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  }
  if (!err) err = w.Finish();
  if (!keepFiles) {
    StateFiles mine;
    mine.Add(std::move(w));
    return {std::move(mine), std::move(got), err};
  }
  files.Add(std::move(w));
  rank.insert(rank.end(), got.begin(), got.end());
  return {std::move(files), std::move(rank), err};
}

std::string failureName(const Signature& s) { return s.Class.String() + '\n' + s.Text; }

}  // namespace

bool MpiBuilt() { return true; }

std::pair<std::unique_ptr<MpiProcess>, base::Error> MpiProcess::Start() {
  std::unique_ptr<MpiProcess> p(new MpiProcess());
  int provided = 0;
  // Only the calling thread talks to the other processes; the search's
  // jobs never do.
  MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &p->rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &p->size_);
  return {std::move(p), base::Error()};
}

MpiProcess::~MpiProcess() { MPI_Finalize(); }

base::Error MpiProcess::Agree(const base::Error& mine) const {
  const std::vector<std::string> all = allGather(mine ? "!" + mine.Message() : std::string(), size_);
  for (std::size_t r = 0; r < all.size(); ++r) {
    if (all[r].empty()) continue;
    if (static_cast<int>(r) == rank_) return mine;
    return base::Errorf("process %d of %d: %s", r, size_, all[r].substr(1));
  }
  return {};
}

std::uint64_t MpiProcess::Max(std::uint64_t v) const {
  MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
  return v;
}

std::pair<CheckResult, base::Error> CheckExplorerMpi(const MpiProcess& proc, const CheckOptions& o,
                                                     const DepthDone& onDepth,
                                                     const std::function<void(const MpiDepthStats&)>& onStats) {
  CheckResult res;
  if (o.Depth < 1 || o.Depth > kMaxCheckDepth) {
    return {res, base::Errorf("depth %d out of range 1..%d", o.Depth, kMaxCheckDepth)};
  }
  if (o.Jobs < 1) return {res, base::Errorf("jobs %d: want at least 1", o.Jobs)};
  if (o.MaxStates > 0) {
    return {res, base::Errorf("a bound on distinct states is not available over MPI (each process sees its own "
                              "share only at the end of a depth)")};
  }
  if (o.Until != nullptr) return {res, base::Errorf("stopping at a signature sought is not available over MPI")};
  if (o.OnState) return {res, base::Errorf("a callback on each state is not available over MPI")};
  const int size = proc.Size();
  const int me = proc.Rank();
  const auto began = std::chrono::steady_clock::now();
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  auto [start, startErr] = internal::StartOf(o);
  if (startErr) return {res, startErr};
  const ReplicaSwap* swap = o.Symmetry ? &start.Swap : nullptr;

  // The tables' bytes: the fingerprints owned here and the depth's reached
  // states, for --max-memory (each process bounds its own).
  std::atomic<std::uint64_t> tableBytes{0};
  fpMap<noValue> owned;  // every fingerprint this process owns that a depth so far found
  std::uint64_t ownedBytes = 0;
  const auto noteOwned = [&] {
    tableBytes.fetch_add(owned.Bytes() - ownedBytes);
    ownedBytes = owned.Bytes();
  };
  std::vector<pathLevel> levels;
  // The states to expand that this process holds.
  StateFiles files;
  std::vector<std::uint32_t> rank;
  std::uint64_t held = 0;
  std::uint64_t total = 0;  // over all processes

  {
    const std::uint64_t fp = internal::StateFingerprint(start.Bytes);
    bool added = false;
    if (ownerOf(fp, size) == me) owned.Insert(fp, added);
    noteOwned();
    DepthStats d0;
    d0.States = d0.Distinct = 1;
    pathLevel& root = levels.emplace_back();
    root.Start.assign(static_cast<std::size_t>(size) + 1, 1);
    root.Start[0] = 0;
    if (start.Failure) {
      d0.Violations = 1;
      res.Failures.push_back(ShortestFailure{*start.Failure, 0, {}, 1});
    } else {
      total = 1;
      if (me == 0) {
        StateWriter w(o.TempDir);
        base::Error err = w.Add(start.Bytes);
        if (!err) err = w.Finish();
        files.Add(std::move(w));
        rank = {0};
        held = 1;
        root.Parents = {0};
        root.Draws = {0};
        if (err) held = 0;
        if (base::Error agreed = proc.Agree(err)) return {res, agreed};
      } else if (base::Error agreed = proc.Agree({})) {
        return {res, agreed};
      }
    }
    res.Depths.push_back(d0);
    if (onDepth && me == 0) onDepth(d0);
  }
  std::map<std::string, std::size_t> known;  // signature key -> index in res.Failures
  for (const ShortestFailure& f : res.Failures) known[failureName(f.Signature)] = known.size();
  std::int64_t distinct = 1;

  for (int depth = 1; depth <= o.Depth && total > 0; ++depth) {
    const auto depthBegan = std::chrono::steady_clock::now();
    reachedStates reached(tableBytes);
    internal::DepthInput in;
    in.Files = std::move(files);
    in.Rank = std::move(rank);
    in.States = held;
    in.Depth = depth;
    in.Store = depth < o.Depth;
    for (const pathLevel& l : levels) in.HeldBytes += l.Bytes();
    in.TableBytes = &tableBytes;
    in.Began = began;
    auto [out, expandErr] = internal::ExpandDepth(std::move(in), o, swap, reached);

    // What every process's expansion did, as all of them learn it.
    const auto waitBegan = std::chrono::steady_clock::now();
    std::vector<depthReport> reports;
    for (const std::string& b : allGather(encode(expandErr, out), size)) reports.push_back(decode(b));
    const double waited = since(waitBegan);
    const auto exchangeBegan = std::chrono::steady_clock::now();
    for (std::size_t r = 0; r < reports.size(); ++r) {
      if (reports[r].err.empty()) continue;
      if (static_cast<int>(r) == me) return {std::move(res), expandErr};
      return {std::move(res), base::Errorf("process %d of %d: %s", r, size, reports[r].err)};
    }
    DepthStats row;
    row.Depth = depth;
    std::uint64_t expanded = 0;
    std::string stopped;
    int signal = 0;
    for (const depthReport& r : reports) {
      row.Transitions += r.out.Row.Transitions;
      row.States += r.out.Row.States;
      row.Violations += r.out.Row.Violations;
      row.Refusals += r.out.Row.Refusals;
      expanded += r.out.Expanded;
      for (const auto& [kind, n] : r.out.ByKind) res.TransitionsByKind[kind] += n;
      if (stopped.empty()) stopped = r.out.Stopped;
      if (signal == 0) signal = r.out.Signal;
      res.PeakBytes = std::max(res.PeakBytes, r.out.PeakBytes);
      res.PeakDiskBytes = std::max(res.PeakDiskBytes, r.out.PeakDiskBytes);
    }
    row.Complete = expanded == total;
    // A depth stopped early is counted, not kept.
    const bool last = !(depth < o.Depth) || !stopped.empty();

    // Each state reached goes to its owner, which counts those it had not
    // seen and, unless this is the last depth, says which process's
    // transition reached each first.
    traffic t;
    std::uint64_t newOwned = 0;
    const std::uint64_t reachedHere = reached.Size();
    if (last) {
      std::vector<std::vector<std::uint64_t>> fps(static_cast<std::size_t>(size));
      reached.ForEachFingerprint([&](std::uint64_t fp) { fps[static_cast<std::size_t>(ownerOf(fp, size))].push_back(fp); });
      reached.Clear();
      held = 0;
      exchange(
          fps, me,
          [&](int, const std::uint64_t* r, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
              bool added = false;
              owned.Insert(r[i], added);
              newOwned += added ? 1 : 0;
            }
          },
          t);
      noteOwned();
    } else {
      struct claimMsg {
        std::uint64_t fp, key, draws;
      };
      std::vector<std::vector<claimMsg>> claims(static_cast<std::size_t>(size));
      reached.ForEach([&](std::uint64_t fp, reachedBy& r) {
        claims[static_cast<std::size_t>(ownerOf(fp, size))].push_back(claimMsg{fp, r.key, r.draws});
      });
      // As the owner: each state new at this depth with its smallest key
      // over every process.
      fpMap<std::uint64_t> first;
      std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> got(static_cast<std::size_t>(size));
      exchange(
          claims, me,
          [&](int from, const claimMsg* r, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
              got[static_cast<std::size_t>(from)].emplace_back(r[i].fp, r[i].key);
              if (owned.Find(r[i].fp) != nullptr) continue;
              bool added = false;
              std::uint64_t& k = first.Insert(r[i].fp, added);
              if (added || r[i].key < k) k = r[i].key;
            }
          },
          t);
      std::vector<std::vector<std::uint8_t>> answers(static_cast<std::size_t>(size));
      for (std::size_t from = 0; from < got.size(); ++from) {
        for (const auto& [fp, key] : got[from]) {
          const std::uint64_t* k = first.Find(fp);
          answers[from].push_back(k != nullptr && *k == key ? 1 : 0);
        }
        got[from] = {};
      }
      newOwned = first.Size();
      first.ForEach([&](std::uint64_t fp, std::uint64_t&) {
        bool added = false;
        owned.Insert(fp, added);
      });
      first.Clear();
      noteOwned();
      // As the sender: the answers come back in the order the claims went.
      std::vector<std::vector<std::uint8_t>> won(static_cast<std::size_t>(size));
      exchange(
          answers, me,
          [&](int from, const std::uint8_t* r, std::size_t n) {
            won[static_cast<std::size_t>(from)].insert(won[static_cast<std::size_t>(from)].end(), r, r + n);
          },
          t);
      std::vector<std::size_t> next(static_cast<std::size_t>(size), 0);
      reached.ForEach([&](std::uint64_t fp, reachedBy& r) {
        const auto q = static_cast<std::size_t>(ownerOf(fp, size));
        if (won[q][next[q]++] != 0) r.key |= kWon;
      });
      won.clear();

      // The kept states, numbered in breadth-first order: each key to the
      // process that numbers its parent's slice of the depth before.
      struct placeMsg {
        std::uint64_t key, draws;
      };
      std::vector<std::vector<placeMsg>> toPlace(static_cast<std::size_t>(size));
      std::vector<std::pair<std::uint32_t, int>> keptRecords;  // record, the process that numbers it
      std::vector<std::uint32_t> newRank(out.Fps.size(), internal::kNotExpanded);
      for (std::size_t i = 0; i < out.Fps.size(); ++i) {
        const reachedBy* r = reached.Find(out.Fps[i]);
        if (r == nullptr || (r->key & kWon) == 0) continue;
        const std::uint64_t key = r->key & ~kWon;
        if (!out.Keys.empty() && out.Keys[i] != key) continue;
        const std::uint64_t parent = key >> internal::kKeyOrdinalBits;
        const int numberer = static_cast<int>(parent * static_cast<std::uint64_t>(size) / total);
        toPlace[static_cast<std::size_t>(numberer)].push_back(placeMsg{key, r->draws});
        keptRecords.emplace_back(static_cast<std::uint32_t>(i), numberer);
      }
      reached.Clear();
      struct placed {
        std::uint64_t key, draws;
        std::uint32_t from, index;
      };
      std::vector<placed> mine;
      std::vector<std::uint32_t> fromCount(static_cast<std::size_t>(size), 0);
      exchange(
          toPlace, me,
          [&](int from, const placeMsg* r, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
              mine.push_back(placed{r[i].key, r[i].draws, static_cast<std::uint32_t>(from),
                                    fromCount[static_cast<std::size_t>(from)]++});
            }
          },
          t);
      std::sort(mine.begin(), mine.end(), [](const placed& a, const placed& b) { return a.key < b.key; });
      std::vector<std::uint64_t> counts(static_cast<std::size_t>(size));
      const std::uint64_t count = mine.size();
      MPI_Allgather(&count, 1, MPI_UINT64_T, counts.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD);
      pathLevel& level = levels.emplace_back();
      level.Start.assign(static_cast<std::size_t>(size) + 1, 0);
      for (std::size_t p = 0; p < counts.size(); ++p) level.Start[p + 1] = level.Start[p] + counts[p];
      if (level.Start.back() > UINT32_MAX - 1) {
        return {std::move(res), base::Errorf("a depth holds more than %d states", UINT32_MAX - 1)};
      }
      std::vector<std::vector<std::uint32_t>> places(static_cast<std::size_t>(size));
      for (std::size_t p = 0; p < places.size(); ++p) places[p].resize(fromCount[p]);
      level.Parents.reserve(mine.size());
      level.Draws.reserve(mine.size());
      const std::uint64_t offset = level.Start[static_cast<std::size_t>(me)];
      for (std::size_t i = 0; i < mine.size(); ++i) {
        places[mine[i].from][mine[i].index] = static_cast<std::uint32_t>(offset + i);
        level.Parents.push_back(static_cast<std::uint32_t>(mine[i].key >> internal::kKeyOrdinalBits));
        level.Draws.push_back(mine[i].draws);
      }
      mine = {};
      std::vector<std::vector<std::uint32_t>> placeOf(static_cast<std::size_t>(size));
      exchange(
          places, me,
          [&](int from, const std::uint32_t* r, std::size_t n) {
            placeOf[static_cast<std::size_t>(from)].insert(placeOf[static_cast<std::size_t>(from)].end(), r, r + n);
          },
          t);
      std::vector<std::size_t> at(static_cast<std::size_t>(size), 0);
      for (const auto& [record, numberer] : keptRecords) {
        const auto q = static_cast<std::size_t>(numberer);
        newRank[record] = placeOf[q][at[q]++];
      }
      // Each kept state's bytes go to the process that numbered it, so that
      // each holds its slice of the next depth, whichever process reached
      // the states first.
      base::Error moveErr;
      std::tie(files, rank, moveErr) =
          moveStates(std::move(out.Files), std::move(newRank), keptRecords, me, o.TempDir, t);
      if (base::Error agreed = proc.Agree(moveErr)) return {std::move(res), agreed};
      held = static_cast<std::uint64_t>(
          std::count_if(rank.begin(), rank.end(), [](std::uint32_t r) { return r != internal::kNotExpanded; }));
      total = level.Start.back();
    }
    std::uint64_t fresh = newOwned;
    MPI_Allreduce(MPI_IN_PLACE, &fresh, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    row.Distinct = static_cast<std::int64_t>(fresh);
    distinct += row.Distinct;

    // Failures: counts to the signatures met before; each first met here
    // with its smallest key over every process, in breadth-first order.
    std::map<std::string, internal::DepthFailure> firstMet;
    for (const depthReport& r : reports) {
      for (const internal::DepthFailure& f : r.out.Failures) {
        const std::string name = failureName(f.Sig);
        if (auto k = known.find(name); k != known.end()) {
          res.Failures[k->second].Count += f.Count;
          continue;
        }
        auto [it, added] = firstMet.try_emplace(name, f);
        if (added) continue;
        it->second.Count += f.Count;
        if (f.Key < it->second.Key) {
          it->second.Key = f.Key;
          it->second.Draws = f.Draws;
        }
      }
    }
    std::vector<const internal::DepthFailure*> order;
    for (const auto& [name, f] : firstMet) order.push_back(&f);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->Key < b->Key; });
    for (const internal::DepthFailure* f : order) {
      known[failureName(f->Sig)] = res.Failures.size();
      res.Failures.push_back(ShortestFailure{f->Sig, depth, walkOf(levels, me, depth, f->Key, f->Draws), f->Count});
    }

    // The operator's view of each process.
    std::array<std::uint64_t, 6> mineStats{out.Expanded, reachedHere, newOwned, held, t.sent, t.received};
    std::vector<std::uint64_t> allStats(mineStats.size() * static_cast<std::size_t>(size));
    MPI_Gather(mineStats.data(), static_cast<int>(mineStats.size()), MPI_UINT64_T, allStats.data(),
               static_cast<int>(mineStats.size()), MPI_UINT64_T, 0, MPI_COMM_WORLD);
    row.Seconds = since(depthBegan);
    if (me == 0) {
      MpiDepthStats s;
      s.Depth = depth;
      for (std::size_t p = 0; p < static_cast<std::size_t>(size); ++p) {
        const std::uint64_t* v = &allStats[p * mineStats.size()];
        s.Expanded.push_back(v[0]);
        s.Reached.push_back(v[1]);
        s.Owned.push_back(v[2]);
        s.Held.push_back(v[3]);
        s.Sent.push_back(v[4]);
        s.Received.push_back(v[5]);
      }
      s.WaitSeconds = waited;
      s.ExchangeSeconds = since(exchangeBegan);
      res.Depths.push_back(row);
      if (onDepth) onDepth(row);
      if (onStats) onStats(s);
    } else {
      res.Depths.push_back(row);
    }
    if (row.Complete) res.CompleteDepth = depth;
    if (!stopped.empty()) {
      res.Stopped = stopped;
      res.Signal = signal;
      break;
    }
  }
  // A depth without new states ends every walk: the search is complete.
  if (res.Stopped.empty()) res.CompleteDepth = o.Depth;
  if (o.Symmetry) internal::AddFailureMirrors(*start.Root, start.Swap, res);
  res.DistinctStates = distinct;
  res.Seconds = since(began);
  return {std::move(res), base::Error()};
}

#endif  // BLOCKCHECK_HAVE_MPI

}  // namespace explore
