// The files the programs read and write, handled one way everywhere so that
// nothing a user names is lost or clobbered.
//
// Output (WriteOutput, OutputFile, CheckWritable):
//   (1) "-" is standard output, and so is any path that names the file
//       standard output already writes to (/dev/stdout, /proc/self/fd/1, the
//       file a shell redirected it to): the text joins that stream in order.
//       Likewise for standard error.
//   (2) A target that exists and is not a regular file (a terminal, a pipe,
//       a FIFO, /dev/null, /dev/full) is written through: opened and written
//       in place, never replaced.
//   (3) A regular file, or a path where nothing is yet, is replaced whole or
//       not at all: the text goes to a new temporary file of a unique name in
//       the target's folder, which is synced, renamed over the target and
//       its folder synced, so that a reader or a crash sees the old file or
//       the whole new one. A symbolic link stays: the file it points to is
//       the one replaced (and created, if the link dangles). An existing
//       file keeps its permission bits.
//   (4) A temporary file is removed on failure, and on SIGINT or SIGTERM
//       while it exists (see below).
//   (5) CheckWritable says, before any work, whether WriteOutput can succeed
//       as far as the file system can tell: the target is no folder, its
//       folder exists and takes a new file, a special file is writable.
// Errors of both: "write PATH: REASON", PATH as given ("write standard
// output: REASON" for "-"), REASON the system's words.
//
// Input (ReadFileLimited, ReadLines): a whole file up to a size limit, or a
// file of any size a line at a time with a limit on each line, so a hostile or
// mistaken path (/dev/zero, a huge file) ends in an error, not exhausted
// memory. Errors: "read PATH: REASON", "read PATH: is a directory",
// "read PATH: larger than 64 MiB" (the limit, in bytes when it is not whole
// mebibytes); ReadLines: "read PATH: a line longer than 16 MiB". Input that is
// meant to be a file on disk (a saved counterexample, a corpus entry) is read
// with Accept::kRegularFile: a FIFO, a device or a socket is refused with
// "read PATH: not a regular file" at once, never waited on or read forever.
//
// Signals: the temporary files that exist at any moment are kept in a small
// fixed table that a SIGINT or SIGTERM handler removes before the signal
// takes its default course. The table is process-wide mutable state, as a
// signal handler can reach nothing else (the project has two more such
// pieces, each for the same kind of reason: the interrupt flag of
// base/interrupt.h, which a handler sets, and each thread's fiber home in
// runner/fiber.cc, which a fiber switches back to); it is async-signal-safe (fixed arrays, atomics, unlink). The handlers are
// installed on first use, and only for a signal still at its default
// disposition: a program's own handler or an ignored signal is left alone.
//
// Thread-safe: any thread may write any path; two writers of one path race
// and the last rename wins whole.
#ifndef BASE_FILE_H_
#define BASE_FILE_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// The path that names standard output.
inline constexpr std::string_view kStandardOutput = "-";

// See (5).
Error CheckWritable(const std::string& path);

// See (1) to (4).
Error WriteOutput(const std::string& path, std::string_view text);

// Flushes standard output and reports whether everything written to it
// since the program started arrived. Errors: "write standard output:
// REASON"; "write standard output: an earlier write failed" when a write
// failed before and the stream kept no reason.
Error FlushStandardOutput();

// Registers `path`, a temporary file of this process, for removal on
// SIGINT or SIGTERM while the object lives (see Signals above), for writers
// that keep a temporary of their own. A path of 4096 bytes or more, or a
// 33rd live registration, goes unregistered: such a file is still removed
// on every failure its writer sees, only not on a signal.
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  void* slot_ = nullptr;  // the table's entry, or null when unregistered
};

// An output written in pieces, as a long run produces it, under the rules
// (1) to (4): standard output and special files receive each piece as it
// is written; a regular file's pieces gather in its temporary file, which
// replaces the target only at Commit, so until then a reader sees the old
// file and a process that dies leaves the target as it was. Pieces are
// buffered up to 64 KiB. The first error sticks: later writes do nothing
// and Commit returns it. Dropping an uncommitted OutputFile removes its
// temporary. Movable; one thread at a time.
class OutputFile {
 public:
  OutputFile() = default;  // nothing open: Write and Commit fail
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Opens path for writing. Errors: as WriteOutput's.
  static std::pair<OutputFile, Error> Open(const std::string& path);
  // Errors: as WriteOutput's, the first one again once one was seen.
  Error Write(std::string_view text);
  // Writes what is buffered, then syncs and renames a regular file into
  // place (its folder synced after) or flushes a stream. Errors: as
  // WriteOutput's.
  Error Commit();

 private:
  Error flush();
  void drop();

  std::string path_;    // as given, for messages
  std::string target_;  // the regular file Commit replaces; "" for a stream or special file
  std::string temp_;    // the temporary that becomes target_
  int fd_ = -1;         // temp_ or the special file
  std::FILE* stream_ = nullptr;  // standard output or error, when the path names one
  std::unique_ptr<RemoveOnSignal> registration_;
  std::string buffer_;
  Error err_;
  bool committed_ = false;
};

// Removes every temporary file registered now (see Signals above), for a
// program's own SIGINT or SIGTERM handler that ends the process.
// Async-signal-safe.
void RemoveTemporaryFilesNow();

// Which files a read takes: any that opens (pipes and devices too, for input
// a user streams in), or regular files only.
enum class Accept { kAnyFile, kRegularFile };

// The whole file at `path`, at most `limit` bytes. See above.
std::pair<std::string, Error> ReadFileLimited(const std::string& path, std::size_t limit,
                                              Accept accept = Accept::kAnyFile);

// Hands each line of the file at `path` to `each` without its newline (a
// last line without one too), reading a piece at a time, so memory stays
// within about `lineLimit` however long the file. Stops at the first error
// `each` returns and returns it. Errors: see Input above.
Error ReadLines(const std::string& path, std::size_t lineLimit, const std::function<Error(std::string_view line)>& each);

}  // namespace base

#endif  // BASE_FILE_H_
