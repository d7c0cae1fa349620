// The search's states on disk: what goes into the writers comes back, record
// for record, numbered writer after writer, and nothing is ever left in the
// folder, since the files have no name there.
#include "explore/state_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/rand.h"

namespace explore {
namespace {

std::string scratchFolder(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(StateFiles, GiveBackEveryRecordInWriterOrderAndLeaveNoFile) {
  const std::string dir = scratchFolder("state_files_round_trip");
  base::Rand rng(7);
  // Three writers: none, a few records, many blocks' worth, of states that
  // deflate well (repeats) and that do not (random bytes), and an empty one.
  const std::vector<int> counts = {0, 5, 3000};
  std::vector<std::string> want;
  StateFiles files;
  for (const int n : counts) {
    StateWriter w(dir);
    for (int i = 0; i < n; ++i) {
      std::string state;
      const int size = i % 97 == 0 ? 0 : 20 + rng.Intn(300);
      for (int b = 0; b < size; ++b) state.push_back(static_cast<char>(i % 3 == 0 ? rng.Intn(256) : 'a' + b % 7));
      ASSERT_FALSE(w.Add(state));
      want.push_back(state);
    }
    ASSERT_FALSE(w.Finish());
    EXPECT_EQ(w.Count(), static_cast<std::uint64_t>(n));
    files.Add(std::move(w));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a state file has a name";
  ASSERT_EQ(files.Count(), want.size());
  EXPECT_GT(files.Blocks(), 2u);
  std::vector<std::string> got;
  std::string scratch, block;
  for (std::size_t b = 0; b < files.Blocks(); ++b) {
    EXPECT_EQ(files.First(b), got.size());
    ASSERT_FALSE(files.Read(b, scratch, block));
    BlockRecords records(block);
    std::string_view r;
    std::size_t n = 0;
    while (records.Next(r)) {
      got.emplace_back(r);
      ++n;
    }
    EXPECT_FALSE(records.failed());
    EXPECT_EQ(n, files.Block(b).count);
  }
  EXPECT_EQ(got, want);
  EXPECT_LT(files.DiskBytes(), 1u << 20);
}

TEST(StateFiles, AFolderThatIsNotThereIsAnError) {
  const std::string dir = scratchFolder("state_files_missing") + "/no/such";
  StateWriter w(dir);
  EXPECT_EQ(w.Add("x").Message(), "state file in " + dir + ": No such file or directory");
  // Bytes that are no record are refused, not read past.
  BlockRecords cut(std::string_view("\x05" "ab", 3));
  std::string_view r;
  EXPECT_FALSE(cut.Next(r));
  EXPECT_TRUE(cut.failed());
}

}  // namespace
}  // namespace explore
