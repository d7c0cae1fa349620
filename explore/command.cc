// What every command reads its arguments with, and the help text.
#include "explore/command.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

#include "base/cpus.h"
#include "base/file.h"
#include "base/format.h"

namespace explore {
namespace {

const Option* findOption(const Command& c, std::string_view name) {
  for (const Option& o : c.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The shard to run: --shard I/N, else JOB_COMPLETION_INDEX with --shards N,
// else Bazel's or GoogleTest's variables, else the whole set.
base::Error shardFor(const Args& a, base::Shard& shard) {
  const std::string* shardText = FindOption(a, "shard");
  const std::string* shards = FindOption(a, "shards");
  if (shardText != nullptr && shards != nullptr) return base::Errorf("give --shard I/N or --shards N, not both");
  base::Error err;
  if (shardText != nullptr) {
    std::tie(shard, err) = base::ParseShardFlag(*shardText);
    return err;
  }
  const base::EnvLookup env = base::ProcessEnv();
  if (shards != nullptr) {
    std::int64_t total = 0;
    if ((err = ParseIntFlag<std::int64_t>("shards", *shards, 1, INT64_MAX, total))) return err;
    const std::optional<std::string> index = env("JOB_COMPLETION_INDEX");
    if (!index) return base::Errorf("--shards N needs JOB_COMPLETION_INDEX (set by a Kubernetes Indexed Job)");
    std::tie(shard, err) = base::ShardFromIndex(*index, total, "JOB_COMPLETION_INDEX");
    return err;
  }
  std::optional<base::Shard> fromEnv;
  std::tie(fromEnv, err) = base::ShardFromEnv(env);
  shard = fromEnv ? *fromEnv : base::Shard{};
  return err;
}

// The flags that name a file or folder a command writes.
constexpr std::string_view kOutputFlags[] = {"json", "html", "coverage-html", "output"};

// Whether two output paths are one file: the same text, or both existing
// and the same file (a link and its target, two spellings of one path).
bool sameOutput(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino && !S_ISCHR(sa.st_mode) && !S_ISFIFO(sa.st_mode);
}

// Errors: two outputs named by one path, where the last one written would
// leave nothing of the first.
base::Error distinctOutputs(const Args& a) {
  for (std::size_t i = 0; i < std::size(kOutputFlags); ++i) {
    const std::string* x = FindOption(a, kOutputFlags[i]);
    if (x == nullptr) continue;
    for (std::size_t j = i + 1; j < std::size(kOutputFlags); ++j) {
      const std::string* y = FindOption(a, kOutputFlags[j]);
      if (y != nullptr && sameOutput(*x, *y)) {
        return base::Errorf("--%s and --%s name one file (%s): give each output its own", kOutputFlags[i],
                            kOutputFlags[j], *y);
      }
    }
  }
  return {};
}

}  // namespace

// Errors: an unknown flag, a switch given a value, a flag without its value
// or with an empty one, two outputs named by one path.
base::Error ParseArgs(const Command& c, std::span<const std::string> argv, Args& a) {
  bool flagsDone = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (flagsDone || arg.size() < 2 || arg[0] != '-') {
      a.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      flagsDone = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      a.help = true;
      continue;
    }
    std::string name;
    std::optional<std::string> value;
    if (arg == "-o") {
      name = "output";
    } else if (arg.starts_with("--")) {
      arg.remove_prefix(2);
      const std::size_t eq = arg.find('=');
      name = std::string(arg.substr(0, eq));
      if (eq != std::string_view::npos) value = std::string(arg.substr(eq + 1));
    } else {
      return base::Errorf("unknown flag %s (see clusterexplore %s --help)", arg, c.name);
    }
    const Option* opt = findOption(c, name);
    const bool knob = opt == nullptr && c.takesKnobs && FindKnob(name) != nullptr;
    if (opt == nullptr && !knob) {
      return base::Errorf("unknown flag --%s (see clusterexplore %s --help)", name, c.name);
    }
    if (opt != nullptr && opt->arg.empty()) {
      if (value) return base::Errorf("flag --%s takes no value", name);
      a.options[name] = "";
      continue;
    }
    if (!value) {
      if (i + 1 >= argv.size()) return base::Errorf("flag --%s needs a value", name);
      value = argv[++i];
    }
    // No flag means anything by an empty value: an empty path would throw
    // the output away, an empty variant name would add a column of nothing.
    if (value->empty()) return base::Errorf("flag --%s has an empty value", name);
    if (knob) {
      a.knobs.emplace_back(name, *value);
    } else {
      a.options[name] = *value;
    }
  }
  return distinctOutputs(a);
}

const std::string* FindOption(const Args& a, std::string_view name) {
  auto it = a.options.find(std::string(name));
  return it == a.options.end() ? nullptr : &it->second;
}

// The one workload named on the command line, and its knobs.
// Errors: a missing, extra or unknown workload; a knob's own.
base::Error WorkloadAndKnobs(const Context& ctx, const Command& c, const Args& a, const Workload*& w, Knobs& k) {
  if (a.positional.empty()) return base::Errorf("missing WORKLOAD (see clusterexplore %s --help)", c.name);
  if (a.positional.size() > 1) return base::Errorf("unexpected argument %q", a.positional[1]);
  w = ctx.catalog.Find(a.positional[0]);
  if (w == nullptr) {
    std::string names;
    for (const Workload& each : ctx.catalog.Workloads()) names += (names.empty() ? "" : ", ") + std::string(each.Name);
    return base::Errorf("unknown workload %q (one of: %s)", a.positional[0], names);
  }
  k = DefaultKnobs(*w);
  for (const auto& [name, value] : a.knobs) {
    if (base::Error err = SetKnob(*w, name, value, k)) return err;
  }
  return CheckVariantsApply(*w, k);
}

base::Error SeedFlag(const Args& a, std::int64_t& seed) {
  const std::string* text = FindOption(a, "seed");
  if (text == nullptr) return base::Errorf("missing --seed N");
  return ParseIntFlag<std::int64_t>("seed", *text, INT64_MIN, INT64_MAX, seed);
}

// ---- Help --------------------------------------------------------------------

std::string ProgramHelp(std::span<const Command* const> commands, const Catalog& catalog) {
  std::string out =
      "Usage: clusterexplore COMMAND [flags]\n\n"
      "Sweeps, replays and shrinks seeded runs of the cluster models beyond the\n"
      "catalogue's fixed seeds.\n\nCommands:\n";
  for (const Command* c : commands) out += base::Sprintf("  %-8s %s\n", c->name, c->summary);
  out += "\nWorkloads:\n";
  for (const Workload& w : catalog.Workloads()) out += base::Sprintf("  %-14s %s\n", w.Name, w.Summary);
  out +=
      "\nExit status: 0 when no run broke a property, 1 when one did (or, with --fail-on-refusal,\n"
      "when the model refused a step), 2 on bad usage or input, 130 or 143 for a sweep stopped by\n"
      "SIGINT or SIGTERM (it keeps what ran).\n"
      "Run 'clusterexplore COMMAND --help' for a command's flags.\n";
  return out;
}

std::string CommandHelp(const Catalog& catalog, const Command& c) {
  std::string summary(c.summary);
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string out = base::Sprintf("Usage: clusterexplore %s\n\n%s.\n", c.usage, summary);
  if (!c.options.empty()) out += "\nFlags:\n";
  for (const Option& o : c.options) {
    const std::string flag = std::string(o.name == "output" ? "-o, --output" : "--" + std::string(o.name)) +
                             (o.arg.empty() ? "" : " " + std::string(o.arg));
    out += base::Sprintf("  %-22s %s\n", flag, o.help);
  }
  if (c.takesKnobs) {
    out += "\nKnobs (default per workload; a workload takes only the knobs listed for it):\n";
    for (const Knob& k : KnobTable()) {
      out += base::Sprintf("  %-22s %s\n", "--" + std::string(k.Name) + " " + std::string(k.Arg), k.Help);
      std::string defaults;
      for (const Workload& w : catalog.Workloads()) {
        if (Takes(w, k.Name)) {
          defaults += base::Sprintf("%s%s=%s", defaults.empty() ? "" : ", ", w.Name, k.Format(DefaultKnobs(w)));
        }
      }
      out += base::Sprintf("  %-22s default %s\n", "", defaults);
    }
  }
  if (!c.notes.empty()) out += "\n" + std::string(c.notes);
  return out;
}

// --jobs N, else every core.
base::Error JobsFor(const Args& a, int& jobs) {
  jobs = base::UsableCpus();
  const std::string* j = FindOption(a, "jobs");
  return j != nullptr ? ParseIntFlag("jobs", *j, 1, kMaxJobs, jobs) : base::Error();
}

// What a sweep or a comparison runs: --seeds, --jobs and the shard, whose
// status file (when the runner asks for one) is touched before anything runs.
base::Error SeedRunFor(const Args& a, SeedRun& r) {
  const std::string* seedsText = FindOption(a, "seeds");
  if (seedsText == nullptr) return base::Errorf("missing --seeds A:B or --seeds LIST");
  base::Error err;
  std::tie(r.seeds, err) = SeedSet::Parse(*seedsText);
  if (err) return err;
  if ((err = JobsFor(a, r.jobs))) return err;
  if ((err = shardFor(a, r.shard))) return err;
  if (!r.shard.status_file.empty()) return base::TouchShardStatusFile(r.shard.status_file);
  return {};
}

// DIR made when missing, and able to take the files. Errors: not a folder;
// mkdir's; CheckWritable's.
base::Error OutputFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return base::Errorf("create %s: %s", dir, std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Errorf("-o %s: not a folder", dir);
  return base::CheckWritable(dir + "/1-failure.txt");
}

// header without its final newline: the page's title.
std::string Trimmed(const std::string& header) {
  return header.empty() || header.back() != '\n' ? header : header.substr(0, header.size() - 1);
}

}  // namespace explore
