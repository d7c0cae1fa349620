// Sharding from the environment: every engine's variables, their errors, and
// that N shards take each item exactly once.
#include "base/shard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace base {
namespace {

// The map is moved into the closure, so the lookup owns its variables and stays valid after the
// argument is gone.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Each row passes through ShardFromEnv with its own fake environment, so the real process
// environment cannot affect the outcome.
TEST(ShardFromEnvTest, ReadsEachEngine) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::int64_t index, total;
    std::string status_file, source;
  };
  // The last row sets both engines to different shards, 1 of 2 and 3 of 4, so the expected numbers
  // show which pair was used. It names no status file, and the path must then stay empty.
  const Row rows[] = {
      {"bazel", {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "2"}, {"TEST_SHARD_STATUS_FILE", "/x"}},
       2, 3, "/x", "TEST_SHARD_INDEX"},
      {"gtest", {{"GTEST_TOTAL_SHARDS", "4"}, {"GTEST_SHARD_INDEX", "0"}}, 0, 4, "", "GTEST_SHARD_INDEX"},
      {"bazel wins over gtest",
       {{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "1"}, {"GTEST_TOTAL_SHARDS", "4"}, {"GTEST_SHARD_INDEX", "3"}},
       1, 2, "", "TEST_SHARD_INDEX"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [shard, err] = ShardFromEnv(fakeEnv(row.env));
    ASSERT_FALSE(err) << err.Message();
    // Must stop the test on failure, since the lines below dereference the optional.
    ASSERT_TRUE(shard.has_value());
    EXPECT_EQ(shard->index, row.index);
    EXPECT_EQ(shard->total, row.total);
    EXPECT_EQ(shard->status_file, row.status_file);
    EXPECT_EQ(shard->source, row.source);
  }
  // An empty environment is a normal unsharded run: neither an error nor a shard.
  auto [none, err] = ShardFromEnv(fakeEnv({}));
  EXPECT_FALSE(err);
  EXPECT_FALSE(none.has_value());
}

TEST(ShardFromEnvTest, RejectsBadValues) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // The rows move from incomplete pairs, through numbers that parse but break the range, to texts
  // the parser refuses. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds,
  // and "-0" is refused for its sign although its value would be in range.
  const Row rows[] = {
      {{{"TEST_SHARD_INDEX", "0"}}, "TEST_SHARD_INDEX is set but TEST_TOTAL_SHARDS is not"},
      {{{"GTEST_TOTAL_SHARDS", "2"}}, "GTEST_TOTAL_SHARDS is set but GTEST_SHARD_INDEX is not"},
      {{{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "2"}},
       "shard index 2 out of range for 2 shards (GTEST_SHARD_INDEX)"},
      {{{"GTEST_TOTAL_SHARDS", "0"}, {"GTEST_SHARD_INDEX", "0"}},
       "shard index 0 out of range for 0 shards (GTEST_SHARD_INDEX)"},
      {{{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "-1"}},
       "invalid GTEST_SHARD_INDEX \"-1\": want an integer from 0 to 9223372036854775807"},
      {{{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "-0"}},
       "invalid GTEST_SHARD_INDEX \"-0\": want an integer from 0 to 9223372036854775807"},
      {{{"GTEST_TOTAL_SHARDS", "+2"}, {"GTEST_SHARD_INDEX", "0"}},
       "invalid GTEST_TOTAL_SHARDS \"+2\": want an integer from 0 to 9223372036854775807"},
      {{{"GTEST_TOTAL_SHARDS", "9223372036854775808"}, {"GTEST_SHARD_INDEX", "0"}},
       "invalid GTEST_TOTAL_SHARDS \"9223372036854775808\": want an integer from 0 to 9223372036854775807"},
      {{{"TEST_TOTAL_SHARDS", " 2"}, {"TEST_SHARD_INDEX", "0"}},
       "invalid TEST_TOTAL_SHARDS \" 2\": want an integer from 0 to 9223372036854775807"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    auto [shard, err] = ShardFromEnv(fakeEnv(row.env));
    // Compares the whole message, so a changed label, quote or bound fails here.
    EXPECT_EQ(err.Message(), row.error);
    EXPECT_FALSE(shard.has_value());
  }
}

TEST(ShardSpecTest, ParsesAndRejects) {
  auto [s, err] = ParseShardFlag("1/3");
  ASSERT_FALSE(err);
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(s.total, 3);
  // Without a slash there is no index or total to name, so the error quotes the whole flag text.
  EXPECT_EQ(ParseShardFlag("3").second.Message(), "invalid --shard \"3\": want INDEX/TOTAL, e.g. 0/4");
  // Both halves parse here; only the range check fails, which is why the message has numbers and
  // the source instead of a quoted text.
  EXPECT_EQ(ParseShardFlag("3/3").second.Message(), "shard index 3 out of range for 3 shards (--shard)");
  EXPECT_EQ(ParseShardFlag("a/3").second.Message(),
            "invalid --shard index \"a\": want an integer from 0 to 9223372036854775807");
  EXPECT_EQ(ParseShardFlag("-0/2").second.Message(),
            "invalid --shard index \"-0\": want an integer from 0 to 9223372036854775807");
  // The index is parsed first and 0 is accepted, so the error must name the total.
  EXPECT_EQ(ParseShardFlag("0/-0").second.Message(),
            "invalid --shard total \"-0\": want an integer from 0 to 9223372036854775807");
  auto [k, kerr] = ShardFromIndex("2", 3, "JOB_COMPLETION_INDEX");
  ASSERT_FALSE(kerr);
  EXPECT_EQ(k.index, 2);
  // An empty index, as from a variable set to nothing, must be refused and not read as shard 0.
  EXPECT_EQ(ShardFromIndex("", 3, "JOB_COMPLETION_INDEX").second.Message(),
            "invalid JOB_COMPLETION_INDEX \"\": want an integer from 0 to 9223372036854775807");
}

TEST(ShardTest, ShardsTakeEachItemExactlyOnce) {
  for (std::int64_t total = 1; total <= 5; ++total) {
    // 23 is not a multiple of 2, 3, 4 or 5, so the split is uneven for those totals: with 5
    // shards, indexes 0 to 2 take five items each and 3 and 4 take four.
    std::vector<int> taken(23, 0);
    for (std::int64_t index = 0; index < total; ++index) {
      Shard s;
      s.index = index;
      s.total = total;
      for (std::int64_t i = 0; i < 23; ++i) taken[static_cast<std::size_t>(i)] += s.Owns(i) ? 1 : 0;
    }
    // A 0 would mean an item that no shard runs, a 2 one that runs twice.
    for (int n : taken) EXPECT_EQ(n, 1) << "total " << total;
  }
}

TEST(ShardTest, TouchCreatesTheStatusFileAndReportsFailure) {
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / "shard_status";
  // Clears what an earlier run may have left, so that the first touch has to create the file.
  // Removing a missing file is not an error.
  std::filesystem::remove(path);
  EXPECT_FALSE(TouchShardStatusFile(path.string()));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(TouchShardStatusFile(path.string()));  // an existing file is fine too
  // O_CREAT creates a file but not its parent directory, so the open itself fails.
  EXPECT_EQ(TouchShardStatusFile("/nonexistent-dir/x").Message(),
            "touch /nonexistent-dir/x: No such file or directory");
}

}  // namespace
}  // namespace base
