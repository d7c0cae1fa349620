/*
 * Turns textual shard settings into a checked Shard. An environment pair, an INDEX/TOTAL flag and
 * an index with a separate numeric total each supply their texts and labels, then meet in
 * makeShard, the one place that parses them and enforces the index range. The status file path is
 * only recorded in the Shard; touching the file is a separate call left to the caller.
 */
#include "base/shard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/integer.h"

namespace base {
namespace {

// The two names label parse errors, while source labels the range error and is kept in the result.
// A failure returns the default Shard, 0 of 1, which owns every item, so callers must test the
// error before using it.
std::pair<Shard, Error> makeShard(std::string_view index_text, std::string_view index_name,
                                  std::string_view total_text, std::string_view total_name, std::string source) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t index = 0;
  std::int64_t total = 0;
  if (Error err = ParseBounded<std::int64_t>(index_name, index_text, 0, kMax, index)) return {Shard{}, err};
  if (Error err = ParseBounded<std::int64_t>(total_name, total_text, 0, kMax, total)) return {Shard{}, err};
  // A total of 0 gets through the parse and is caught here. The parse has already ruled out a
  // negative index, so 1 of 2 passes and 2 of 2 fails.
  if (total < 1 || index >= total) {
    return {Shard{}, Errorf("shard index %d out of range for %d shards (%s)", index, total, source)};
  }
  Shard s;
  s.index = index;
  s.total = total;
  s.source = std::move(source);
  return {s, Error()};
}

// One engine's pair of variables; nullopt when neither is set.
std::pair<std::optional<Shard>, Error> fromPair(const EnvLookup& env, std::string_view total_name,
                                                std::string_view index_name) {
  const std::optional<std::string> total = env(total_name);
  const std::optional<std::string> index = env(index_name);
  if (!total && !index) return {std::nullopt, Error()};
  // Half a pair is an error rather than "no sharding", which would make each shard run the whole
  // list.
  if (!total) return {std::nullopt, Errorf("%s is set but %s is not", index_name, total_name)};
  if (!index) return {std::nullopt, Errorf("%s is set but %s is not", total_name, index_name)};
  auto [shard, err] = makeShard(*index, index_name, *total, total_name, std::string(index_name));
  if (err) return {std::nullopt, err};
  return {shard, Error()};
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null byte, which getenv requires, hence the temporary
    // string. A variable set to nothing yields "" and not nullopt, so it still counts as set.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::pair<std::optional<Shard>, Error> ShardFromEnv(const EnvLookup& env) {
  auto [bazel, bazel_err] = fromPair(env, "TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX");
  // A half-set or malformed Bazel pair ends the search here; GoogleTest's pair is consulted only
  // when both Bazel variables are absent.
  if (bazel_err) return {std::nullopt, bazel_err};
  if (bazel) {
    if (std::optional<std::string> status = env("TEST_SHARD_STATUS_FILE")) bazel->status_file = *status;
    return {bazel, Error()};
  }
  return fromPair(env, "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX");
}

std::pair<Shard, Error> ParseShardFlag(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return {Shard{}, Errorf("invalid --shard %q: want INDEX/TOTAL, e.g. 0/4", text)};
  }
  return makeShard(text.substr(0, slash), "--shard index", text.substr(slash + 1), "--shard total", "--shard");
}

std::pair<Shard, Error> ShardFromIndex(std::string_view index_text, std::int64_t total, std::string source) {
  const std::string total_text = std::to_string(total);
  // A copy is needed because source is moved away in the call below, while makeShard still reads
  // index_name through a view.
  const std::string index_name = source;
  return makeShard(index_text, index_name, total_text, "shard count", std::move(source));
}

Error TouchShardStatusFile(const std::string& path) {
  // O_CREAT without O_TRUNC: an existing file keeps its contents; utimensat
  // then moves its modification time to now.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("touch %s: %s", path, std::strerror(errno));
  const int rc = ::futimens(fd, nullptr);
  // Saved before close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Errorf("touch %s: %s", path, std::strerror(saved));
  return Error();
}

}  // namespace base
