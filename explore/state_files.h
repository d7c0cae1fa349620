// The states of one depth of the exhaustive search (explore/check.h) still
// to expand, kept on disk: each job appends the states it finds to a file of
// its own, in blocks of a few tens of kilobytes (deflated where zlib was
// there at build time and a block shrinks), and the next depth streams them
// back block by block, so that memory holds only the blocks being read and
// written, whatever the depth's size.
//
// Invariants:
//   (1) The states of a StateFiles are numbered from 0 in the order of its
//       files, then of the blocks of each file, then of the records of each
//       block: the order each writer took them in, writer after writer.
//   (2) A block read back holds exactly the records written into it, each
//       a varint length and that many bytes.
//   (3) A writer's file has no name from the moment it is made: it is
//       unlinked as soon as it is opened, and lives only as long as its
//       descriptor (closed when the StateFiles that took it, or the writer
//       if none did, goes, and by the system when the process ends). No exit
//       path, a second signal or a kill included, leaves a file behind.
//
// Thread-safe: a writer belongs to one thread; a StateFiles may be read by
// any number of threads at once (positioned reads) once it is built.
#ifndef EXPLORE_STATE_FILES_H_
#define EXPLORE_STATE_FILES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace explore {

// Where one block lies.
struct StateBlock {
  std::size_t file = 0;       // index into the StateFiles' files
  std::uint64_t offset = 0;   // in the file
  std::uint32_t stored = 0;   // bytes in the file
  std::uint32_t raw = 0;      // bytes of its records
  std::uint32_t count = 0;    // records
  bool deflated = false;      // stored deflated (zlib), else as is
};

class StateFiles;

// Appends states to one file, made at the first state in a folder (empty:
// the system's temporary folder).
class StateWriter {
 public:
  StateWriter() = default;
  explicit StateWriter(std::string dir) : dir_(std::move(dir)) {}
  ~StateWriter();
  StateWriter(StateWriter&& other) noexcept;
  StateWriter& operator=(StateWriter&& other) noexcept;
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Errors: the file cannot be made ("state file in %s: %s") or written
  // ("write state file in %s: %s").
  base::Error Add(std::string_view state);
  // Writes the last block. Errors: as Add's.
  base::Error Finish();
  std::uint64_t Count() const { return count_; }
  std::uint64_t DiskBytes() const { return written_; }
  // The memory the writer holds (its block buffers).
  std::uint64_t Bytes() const { return buf_.capacity() + packed_.capacity() + blocks_.capacity() * sizeof(StateBlock); }

 private:
  friend class StateFiles;
  base::Error flush();
  void close();

  std::string dir_;
  int fd_ = -1;
  std::string buf_;     // records of the block being filled
  std::string packed_;  // its deflated form
  std::uint32_t inBlock_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t written_ = 0;
  std::vector<StateBlock> blocks_;
};

// The states of one depth: the files of its writers, in the order added.
class StateFiles {
 public:
  StateFiles() = default;
  ~StateFiles();
  StateFiles(StateFiles&& other) noexcept;
  StateFiles& operator=(StateFiles&& other) noexcept;
  StateFiles(const StateFiles&) = delete;
  StateFiles& operator=(const StateFiles&) = delete;

  // Takes w's file and blocks (after w.Finish()).
  void Add(StateWriter&& w);
  std::uint64_t Count() const { return count_; }
  std::size_t Blocks() const { return blocks_.size(); }
  const StateBlock& Block(std::size_t b) const { return blocks_[b]; }
  // The number of the block's first state (invariant (1)).
  std::uint64_t First(std::size_t b) const { return first_[b]; }
  std::uint64_t DiskBytes() const { return disk_; }
  std::uint64_t Bytes() const {
    return blocks_.capacity() * sizeof(StateBlock) + first_.capacity() * sizeof(std::uint64_t);
  }
  // Reads block b's records into out (scratch holds the deflated bytes).
  // Errors: a read that fails or comes short, bytes that do not inflate.
  base::Error Read(std::size_t b, std::string& scratch, std::string& out) const;

 private:
  void close();
  std::vector<std::string> dirs_;  // where each file was made, for errors
  std::vector<int> fds_;
  std::vector<StateBlock> blocks_;
  std::vector<std::uint64_t> first_;
  std::uint64_t count_ = 0;
  std::uint64_t disk_ = 0;
};

// The records of a block as Read gives them, one at a time.
class BlockRecords {
 public:
  explicit BlockRecords(std::string_view block) : in_(block) {}
  // The next record; false at the end, or when the bytes are no record
  // (then failed() is true).
  bool Next(std::string_view& record);
  bool failed() const { return failed_; }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace explore

#endif  // EXPLORE_STATE_FILES_H_
