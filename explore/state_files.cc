/*
 * Carries serialized states to disk and back. StateWriter frames each state with a varint length
 * in a memory buffer and writes the buffer out as a block once it is full, noting where the block
 * lies. Finish must run before StateFiles::Add, which takes the descriptor and the block list but
 * not records still buffered. StateFiles::Read then restores one block by index, and BlockRecords
 * walks the frames in it.
 */
#include "explore/state_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdlib.h>
#include <cstring>
#include <filesystem>
#include <system_error>

#if BLOCKCHECK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace explore {
namespace {

// Records a block gathers before it is written: large enough that deflate
// finds the repeats between states, small enough that the jobs of a depth
// share its blocks evenly.
constexpr std::size_t kBlockBytes = 48 * 1024;

// Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes 0xAC
// 0x02, since 300 = 44 + (2 << 7). BlockRecords::Next decodes the same layout.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::string systemError(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string temporaryFolder() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  return ec || dir.empty() ? "/tmp" : dir;
}

}  // namespace

// ---- StateWriter --------------------------------------------------------------

StateWriter::~StateWriter() { close(); }

// The member initializers leave fd_ at -1, so the close() inside the assignment has nothing to
// close.
StateWriter::StateWriter(StateWriter&& other) noexcept { *this = std::move(other); }

StateWriter& StateWriter::operator=(StateWriter&& other) noexcept {
  if (this == &other) return *this;
  close();
  dir_ = std::move(other.dir_);
  fd_ = other.fd_;
  // Just one writer may own the descriptor; otherwise the destructor of other would close the file
  // under this one.
  other.fd_ = -1;
  buf_ = std::move(other.buf_);
  packed_ = std::move(other.packed_);
  inBlock_ = other.inBlock_;
  count_ = other.count_;
  written_ = other.written_;
  blocks_ = std::move(other.blocks_);
  other.inBlock_ = 0;
  other.count_ = 0;
  other.written_ = 0;
  return *this;
}

void StateWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Error StateWriter::Add(std::string_view state) {
  if (fd_ < 0) {
    if (dir_.empty()) dir_ = temporaryFolder();
    std::string path = dir_ + "/clusterexplore-states-XXXXXX";
    // mkostemp overwrites the X's in path with the name it chose, which is why it gets mutable
    // data and why unlink below finds the right file.
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) return base::Errorf("state file in %s: %s", dir_, systemError(errno));
    // Nameless from here on: the file goes with its descriptor, whatever
    // ends the process.
    ::unlink(path.c_str());
    buf_.reserve(kBlockBytes + 512);
  }
  putVarint(buf_, state.size());
  buf_.append(state);
  ++inBlock_;
  ++count_;
  // The check follows the append, so a record is never split across blocks and a block may exceed
  // kBlockBytes by part of its last record.
  if (buf_.size() >= kBlockBytes) return flush();
  return {};
}

base::Error StateWriter::Finish() { return inBlock_ > 0 ? flush() : base::Error(); }

base::Error StateWriter::flush() {
  StateBlock b;
  b.offset = written_;
  b.raw = static_cast<std::uint32_t>(buf_.size());
  b.count = inBlock_;
  std::string_view out = buf_;
#if BLOCKCHECK_HAVE_ZLIB
  uLongf size = compressBound(static_cast<uLong>(buf_.size()));
  packed_.resize(size);
  // Level 1 is zlib's fastest. If compression fails or does not shrink the block, out still views
  // buf_ and the records are stored as they are.
  if (compress2(reinterpret_cast<Bytef*>(packed_.data()), &size, reinterpret_cast<const Bytef*>(buf_.data()),
                static_cast<uLong>(buf_.size()), 1) == Z_OK &&
      size < buf_.size()) {
    out = std::string_view(packed_.data(), size);
    b.deflated = true;
  }
#endif
  b.stored = static_cast<std::uint32_t>(out.size());
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return base::Errorf("write state file in %s: %s", dir_, n < 0 ? systemError(errno) : "no space written");
    }
    done += static_cast<std::size_t>(n);
  }
  // Advances by the stored size, not the raw one, because it becomes the offset of the next block:
  // after blocks stored in 20000 and 15000 bytes, the next starts at 35000.
  written_ += out.size();
  blocks_.push_back(b);
  buf_.clear();
  inBlock_ = 0;
  return {};
}

// ---- StateFiles ---------------------------------------------------------------

StateFiles::~StateFiles() { close(); }

StateFiles::StateFiles(StateFiles&& other) noexcept { *this = std::move(other); }

StateFiles& StateFiles::operator=(StateFiles&& other) noexcept {
  if (this == &other) return *this;
  close();
  dirs_ = std::move(other.dirs_);
  fds_ = std::move(other.fds_);
  blocks_ = std::move(other.blocks_);
  first_ = std::move(other.first_);
  count_ = other.count_;
  disk_ = other.disk_;
  other.dirs_.clear();
  other.fds_.clear();
  other.blocks_.clear();
  other.first_.clear();
  other.count_ = 0;
  other.disk_ = 0;
  return *this;
}

void StateFiles::close() {
  for (const int fd : fds_) ::close(fd);
  fds_.clear();
  dirs_.clear();
}

void StateFiles::Add(StateWriter&& w) {
  if (w.fd_ < 0) return;  // it found nothing
  const std::size_t file = fds_.size();
  dirs_.push_back(w.dir_);
  fds_.push_back(w.fd_);
  // The descriptor now belongs to fds_; w's destructor must not close it.
  w.fd_ = -1;
  for (StateBlock b : w.blocks_) {
    b.file = file;
    blocks_.push_back(b);
    // Recorded before count_ grows: blocks of 5 and 7 records added to an empty StateFiles get
    // first numbers 0 and 5, and count_ ends at 12.
    first_.push_back(count_);
    count_ += b.count;
  }
  disk_ += w.written_;
  w.blocks_.clear();
}

base::Error StateFiles::Read(std::size_t b, std::string& scratch, std::string& out) const {
  const StateBlock& block = blocks_[b];
  // A block stored as is goes straight into out, with no extra copy.
  std::string& in = block.deflated ? scratch : out;
  in.resize(block.stored);
  for (std::size_t done = 0; done < in.size();) {
    const ssize_t n = ::pread(fds_[block.file], in.data() + done, in.size() - done,
                              static_cast<off_t>(block.offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the block did; retrying would loop forever.
    if (n <= 0) {
      return base::Errorf("read state file in %s: %s", dirs_[block.file], n < 0 ? systemError(errno) : "cut short");
    }
    done += static_cast<std::size_t>(n);
  }
  if (!block.deflated) return {};
#if BLOCKCHECK_HAVE_ZLIB
  out.resize(block.raw);
  // On input the room in out, on return the bytes inflated, which must match the raw size noted at
  // writing.
  uLongf size = block.raw;
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                 static_cast<uLong>(in.size())) == Z_OK &&
      size == block.raw) {
    return {};
  }
#endif
  return base::Errorf("read state file in %s: a block of states does not inflate", dirs_[block.file]);
}

// ---- BlockRecords -------------------------------------------------------------

bool BlockRecords::Next(std::string_view& record) {
  // The records handed out are views into the block's bytes, so the buffer must stay unchanged
  // while they are in use. A failure is final: later calls return false too.
  if (failed_ || pos_ >= in_.size()) return false;
  std::uint64_t size = 0;
  for (int shift = 0;; shift += 7) {
    if (pos_ >= in_.size() || shift > 63) {
      failed_ = true;
      return false;
    }
    const auto byte = static_cast<unsigned char>(in_[pos_++]);
    size |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  // Compared with what is left rather than by adding to pos_, which a huge length could overflow.
  // A length of 5 with 2 bytes left fails here.
  if (size > in_.size() - pos_) {
    failed_ = true;
    return false;
  }
  record = in_.substr(pos_, size);
  pos_ += size;
  return true;
}

}  // namespace explore
