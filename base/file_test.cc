// Output and input files: what each kind of target becomes, that no
// temporary is ever left behind, and that a signal removes one.
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "base_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Whatever a case did, no temporary stays beside its targets.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << "left behind: " << e.path();
    }
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // A character device of the test's own in the scratch folder (null 1:3,
  // zero 1:5, full 1:7): a faulty writer that replaced its target would
  // replace this node, never the machine's. False where the system refuses
  // to make or open one (no CAP_MKNOD, a nodev mount): the case is skipped.
  bool MakeDevice(const std::string& name, unsigned minor) const {
    const std::string path = Path(name);
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return false;
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  fs::path dir_;
};

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs body in a child process with standard output on `out_fd` and returns
// its exit status.
int InChild(int out_fd, const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    const int status = body();
    std::fflush(stdout);
    std::_Exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(FileTest, RegularTargetsAreReplacedWhole) {
  const std::string path = Path("out.json");
  ASSERT_FALSE(WriteOutput(path, "one"));
  EXPECT_EQ(Contents(path), "one");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_FALSE(WriteOutput(path, "two"));
  EXPECT_EQ(Contents(path), "two");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(after.st_mode & 07777, 0600u) << "an existing file keeps its permission bits";
}

TEST_F(FileTest, AFileNamedLikeAnOldTemporaryIsNotTouched) {
  Put(Path("page.html.tmp"), "someone else's");
  ASSERT_FALSE(WriteOutput(Path("page.html"), "page"));
  EXPECT_EQ(Contents(Path("page.html.tmp")), "someone else's");
  fs::remove(Path("page.html.tmp"));
}

TEST_F(FileTest, ALinkStaysAndItsTargetIsReplaced) {
  Put(Path("real"), "old");
  fs::create_symlink("real", Path("link"));
  ASSERT_FALSE(WriteOutput(Path("link"), "new"));
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ(fs::read_symlink(Path("link")), "real");
  EXPECT_EQ(Contents(Path("real")), "new");

  // A dangling link: its target is created, the link kept.
  fs::create_directory(Path("sub"));
  fs::create_symlink("sub/later", Path("dangling"));
  ASSERT_FALSE(WriteOutput(Path("dangling"), "made"));
  EXPECT_TRUE(fs::is_symlink(Path("dangling")));
  EXPECT_EQ(Contents(Path("sub/later")), "made");
}

TEST_F(FileTest, SpecialFilesAreWrittenThrough) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = Contents(fifo); });
  ASSERT_FALSE(CheckWritable(fifo));
  ASSERT_FALSE(WriteOutput(fifo, "through the pipe"));
  reader.join();
  EXPECT_EQ(got, "through the pipe");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "still a FIFO";

  // A device of our own, and a link to it: both written through, and
  // still a device afterwards.
  if (!MakeDevice("null", 3)) GTEST_SKIP() << "cannot make a device node here: the device case is skipped";
  fs::create_symlink("null", Path("null-link"));
  for (const std::string name : {"null", "null-link"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CheckWritable(Path(name)));
    EXPECT_FALSE(WriteOutput(Path(name), "gone"));
  }
  EXPECT_TRUE(fs::is_symlink(Path("null-link")));
  struct stat dev {};
  ASSERT_EQ(::lstat(Path("null").c_str(), &dev), 0);
  EXPECT_TRUE(S_ISCHR(dev.st_mode)) << "still a device";
}

TEST_F(FileTest, WriteErrorsAndBadTargetsAreSaid) {
  struct Row {
    std::string path;
    std::string error;  // of both CheckWritable and WriteOutput; "" when only WriteOutput fails
  };
  std::vector<Row> rows = {
      {dir_.string(), "write " + dir_.string() + ": Is a directory"},
      {Path("no/such/dir/out"), "write " + Path("no/such/dir/out") + ": No such file or directory"},
  };
  // A device that is always full, of our own (see SpecialFilesAreWrittenThrough).
  const bool full = MakeDevice("full", 7);
  if (full) rows.push_back({Path("full"), ""});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const Error check = CheckWritable(row.path);
    const Error write = WriteOutput(row.path, "text");
    if (row.error.empty()) {
      EXPECT_FALSE(check);
      EXPECT_EQ(write.Message(), "write " + row.path + ": No space left on device");
    } else {
      EXPECT_EQ(check.Message(), row.error);
      EXPECT_EQ(write.Message(), row.error);
    }
  }
  EXPECT_FALSE(fs::exists(Path("no")));
  if (!full) GTEST_SKIP() << "cannot make a device node here: the full device case is skipped";
  EXPECT_TRUE(fs::is_character_file(Path("full")));
}

TEST_F(FileTest, AFolderThatRefusesNewFilesIsFoundBeforeAnyWork) {
  fs::create_directory(Path("ro"));
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string target = Path("ro/out");
  // Root writes into any folder: the check runs as an unprivileged user then.
  const int status = InChild(STDOUT_FILENO, [&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
    const std::string want = "write " + target + ": Permission denied";
    if (CheckWritable(target).Message() != want) return 1;
    if (WriteOutput(target, "x").Message() != want) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: CheckWritable, 2: WriteOutput said something else; 3: could not drop root";
  EXPECT_FALSE(fs::exists(target));
  ::chmod(Path("ro").c_str(), 0700);
}

TEST_F(FileTest, StandardOutputByDashAndByName) {
  // "-", and a name of the file standard output already writes to (its
  // path, or a link to it) when that is a regular file: the text joins the
  // stream after what the program wrote, and the file stays the one the
  // shell opened.
  const std::string out = Path("stdout.txt");
  fs::create_symlink("stdout.txt", Path("stdout-link"));
  for (const std::string& name : {std::string("-"), out, Path("stdout-link")}) {
    SCOPED_TRACE(name);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    const int status = InChild(fd, [&] {
      std::fputs("report\n", stdout);
      if (CheckWritable(name) || WriteOutput(name, "{json}\n")) return 3;
      std::fputs("end\n", stdout);
      return 0;
    });
    ::close(fd);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Contents(out), "report\n{json}\nend\n");
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST_F(FileTest, StandardOutputWriteErrorsAreSeen) {
  if (!MakeDevice("full", 7)) GTEST_SKIP() << "cannot make a device node here: skipped";
  const int full = ::open(Path("full").c_str(), O_WRONLY);
  ASSERT_GE(full, 0);
  // Written and flushed at the end: the reason is known.
  EXPECT_EQ(InChild(full, [] {
              std::fputs("report\n", stdout);
              const Error err = FlushStandardOutput();
              return err.Message() == "write standard output: No space left on device" ? 0 : 1;
            }),
            0);
  // Flushed on the way, so the stream has dropped the reason by the end.
  EXPECT_EQ(InChild(full, [] {
              std::fputs("report\n", stdout);
              std::fflush(stdout);
              const Error err = FlushStandardOutput();
              return err.Message() == "write standard output: an earlier write failed" ? 0 : 1;
            }),
            0);
  EXPECT_EQ(InChild(full, [] {
              const Error err = WriteOutput("-", "x");
              return err.Message() == "write standard output: No space left on device" ? 0 : 1;
            }),
            0);
  ::close(full);
}

TEST_F(FileTest, ATemporaryIsRemovedOnSigintAndSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string temp = Path("out.tmp.signal");
    const pid_t pid = ::fork();
    if (pid == 0) {
      Put(temp, "partial");
      const RemoveOnSignal guard(temp);
      ::raise(sig);
      std::_Exit(0);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "the signal still ends the program";
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST_F(FileTest, ReadsAreBounded) {
  Put(Path("small"), "12345");
  auto [text, err] = ReadFileLimited(Path("small"), 5);
  EXPECT_FALSE(err);
  EXPECT_EQ(text, "12345");
  struct Row {
    std::string path;
    std::size_t limit;
    std::string error;
  };
  std::vector<Row> rows = {
      {Path("small"), 4, "read " + Path("small") + ": larger than 4 bytes"},
      {dir_.string(), 100, "read " + dir_.string() + ": is a directory"},
      {Path("missing"), 100, "read " + Path("missing") + ": No such file or directory"},
  };
  // A file that never ends: a zero device of our own.
  const bool zero = MakeDevice("zero", 5);
  if (zero) rows.push_back({Path("zero"), std::size_t{1} << 20, "read " + Path("zero") + ": larger than 1 MiB"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(ReadFileLimited(row.path, row.limit).second.Message(), row.error);
  }
  if (!zero) GTEST_SKIP() << "cannot make a device node here: the endless file case is skipped";
}

// A long run's output: a reader sees the old file until Commit, and an
// output dropped before it leaves the old file and no temporary.
TEST_F(FileTest, AnOutputWrittenInPiecesReplacesOnlyAtCommit) {
  const std::string path = Path("out.jsonl");
  Put(path, "old\n");
  {
    auto [out, err] = OutputFile::Open(path);
    ASSERT_FALSE(err) << err.Message();
    const std::string piece(100000, 'x');  // past the buffer, so it reaches the temporary
    ASSERT_FALSE(out.Write(piece));
    ASSERT_FALSE(out.Write("\n"));
    EXPECT_EQ(Contents(path), "old\n");
  }  // dropped: no commit
  EXPECT_EQ(Contents(path), "old\n");
  auto [out, err] = OutputFile::Open(path);
  ASSERT_FALSE(err);
  ASSERT_FALSE(out.Write("a\n"));
  ASSERT_FALSE(out.Write("b\n"));
  ASSERT_FALSE(out.Commit());
  EXPECT_EQ(Contents(path), "a\nb\n");
  EXPECT_EQ(out.Commit().Message(), "write " + path + ": Bad file descriptor");  // once only
}

TEST_F(FileTest, ReadLinesBoundsEachLineNotTheFile) {
  Put(Path("lines"), "one\n\ntwo\nlast without newline");
  std::vector<std::string> got;
  auto collect = [&got](std::string_view line) {
    got.emplace_back(line);
    return Error();
  };
  ASSERT_FALSE(ReadLines(Path("lines"), 20, collect));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two", "last without newline"}));
  // A file far longer than the limit, of short lines, reads whole.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "0123456789\n";
  Put(Path("many"), many);
  int lines = 0;
  ASSERT_FALSE(ReadLines(Path("many"), 16, [&lines](std::string_view) {
    ++lines;
    return Error();
  }));
  EXPECT_EQ(lines, 100000);
  struct Row {
    std::string path;
    std::string error;
  };
  std::vector<Row> rows = {
      {Path("lines"), "read " + Path("lines") + ": a line longer than 19 bytes"},
      {dir_.string(), "read " + dir_.string() + ": is a directory"},
      {Path("absent"), "read " + Path("absent") + ": No such file or directory"},
  };
  // One endless line: a zero device of our own.
  const bool zero = MakeDevice("zero", 5);
  if (zero) rows.push_back({Path("zero"), "read " + Path("zero") + ": a line longer than 1 MiB"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const Error err = ReadLines(row.path, row.path == Path("zero") ? std::size_t{1} << 20 : 19, collect);
    EXPECT_EQ(err.Message(), row.error);
  }
  // The callback's error stops the read and comes back as is.
  const Error stop = Error::New("stop");
  EXPECT_TRUE(ReadLines(Path("many"), 16, [&stop](std::string_view) { return stop; }).Is(stop));
  if (!zero) GTEST_SKIP() << "cannot make a device node here: the endless line case is skipped";
}

}  // namespace
}  // namespace base
