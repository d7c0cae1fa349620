// Test sharding as the engines users already run ask for it: a run is told
// "you are shard I of N" and takes every N-th item of its ordered work list,
// starting at item I, so that N shards together take each item exactly once.
//
// Sources, in the order they are consulted:
//   Bazel:       TEST_TOTAL_SHARDS, TEST_SHARD_INDEX; touch TEST_SHARD_STATUS_FILE
//   GoogleTest:  GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX
// A program may add its own (a --shard I/N flag, a Kubernetes Indexed Job's
// JOB_COMPLETION_INDEX with a shard count) through ParseShardFlag and
// ShardFromIndex.
//
// Invariants:
//   (1) 0 <= index < total for every Shard these functions return.
//   (2) Owns(i) holds for exactly one index of each total, for every i >= 0.
//
// Thread-safe: plain values; the environment is read only through the lookup
// the caller passes in, so nothing here reads global state.
#ifndef BASE_SHARD_H_
#define BASE_SHARD_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

struct Shard {
  std::int64_t index = 0;   // this shard, 0-based
  std::int64_t total = 1;   // how many shards split the work
  std::string status_file;  // to touch when the run starts (Bazel's protocol); "" for none
  std::string source;       // where it came from, for messages: "TEST_SHARD_INDEX", "--shard", ...

  // Item `position` (0-based, in the work list's order) belongs to this shard.
  bool Owns(std::int64_t position) const { return position % total == index; }
};

// Reads a variable of the environment; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, for production callers.
EnvLookup ProcessEnv();

// The shard the environment asks for: Bazel's variables when either is set,
// else GoogleTest's, else nullopt (no sharding).
// Errors: "%s is set but %s is not" when one variable of a pair is missing;
// "invalid %s %q: ..." when a value is not a decimal integer in range;
// "shard index %d out of range for %d shards (%s)".
std::pair<std::optional<Shard>, Error> ShardFromEnv(const EnvLookup& env);

// "I/N" as given to a --shard flag. Errors: as ShardFromEnv's, with source "--shard".
std::pair<Shard, Error> ParseShardFlag(std::string_view text);

// Shard `index_text` of `total` shards, for index variables such as a
// Kubernetes Indexed Job's JOB_COMPLETION_INDEX (named by `source`).
// Errors: as ShardFromEnv's.
std::pair<Shard, Error> ShardFromIndex(std::string_view index_text, std::int64_t total, std::string source);

// Creates `path` if missing and sets its modification time to now, as Bazel
// asks of a test that shards. Errors: "touch %s: %s" with the system's reason.
Error TouchShardStatusFile(const std::string& path);

}  // namespace base

#endif  // BASE_SHARD_H_
