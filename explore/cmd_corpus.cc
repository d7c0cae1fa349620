// clusterexplore corpus run: every counterexample of a corpus folder
// replayed as a test, reported as the catalogue programs report.
#include <cstdio>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "explore/command.h"
#include "explore/corpus.h"
#include "explore/version.h"
#include "runner/runner.h"

namespace explore {
namespace {
// Replays the saved counterexamples of a folder as subtests of one test, TestCorpus, which the
// scenario runner executes. The arguments are read by hand: run, the folder, then leading
// --variant and --check flags, with whatever follows passed on to the runner. The knobs of every
// entry, with the tried ones laid over them, are worked out before the runner starts, so a setting
// that does not fit one entry ends the command before a test has run. The exit status is the one
// the runner returns.
base::Error runCorpus(const Context& ctx, std::span<const std::string> args, int& status);
}  // namespace

// This command sets runRaw and gets its arguments as plain strings, because flags such as
// -test.run belong to the runner and are not declared as options here.
const Command kCorpusCommand{
    .name = "corpus",
    .usage = "corpus run DIR [--variant NAME[,NAME]] [--check progress] [-test.v] [-test.run RE] [-test.json] ...",
    .summary = "replay every counterexample of a corpus folder as a test, reported as the catalogues report",
    .takesKnobs = false,
    .notes =
        "Each entry DIR/NAME.cex is the test TestCorpus/NAME. It passes while the run still fails as\n"
        "the file expects, and fails when the failure is gone (\"fixed\": mark the entry \"expect pass\"\n"
        "to keep it as a regression check) or fails another way. The flags are the catalogue programs'.\n"
        "\n"
        "With --variant or --check (right after DIR), every entry replays under them instead of its own\n"
        "knobs, to try a fix against every known failure at once: an entry then passes when its failure\n"
        "is gone (and the run neither fails another way nor stops at a limit), and fails when it still\n"
        "fails; an \"expect pass\" entry passes when it still passes.\n",
    .runRaw = runCorpus};

namespace {

// corpus run DIR [runner flags]: the entries as the tests of one catalogue,
// run and reported by the scenario runner (on the process's own standard
// streams, as the catalogue programs report).
base::Error runCorpus(const Context& ctx, std::span<const std::string> args, int& status) {
  // Help is recognised here because the arguments arrive unparsed, and before the size check
  // below, which would refuse a lone --help as bad usage.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    ctx.Print(CommandHelp(ctx.catalog, kCorpusCommand));
    return {};
  }
  if (args.size() < 2 || args[0] != "run") return base::Errorf("usage: clusterexplore %s", kCorpusCommand.usage);
  auto [entries, err] = ReadCorpus(args[1], ctx.catalog);
  if (err) return err;
  // The knobs a fix is tried under, right after DIR; the rest is the
  // runner's.
  std::vector<std::pair<std::string, std::string>> tried;
  std::size_t next = 2;
  // The loop ends at the first argument of another kind, so a --variant placed after a runner flag
  // is not tried here but goes to the runner with the rest.
  while (next < args.size() && (args[next] == "--variant" || args[next] == "--check" ||
                                args[next].starts_with("--variant=") || args[next].starts_with("--check="))) {
    const std::string& a = args[next];
    const std::size_t eq = a.find('=');
    // Only the first = splits the flag. For --variant=a=b, eq is 9, so the name is the 7
    // characters from index 2, variant, and the value is a=b. Without an = the name runs to the
    // end and the value is the next argument.
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (eq == std::string::npos && next + 1 >= args.size()) return base::Errorf("flag needs an argument: --%s", name);
    const std::string value = eq == std::string::npos ? args[next + 1] : a.substr(eq + 1);
    if (value.empty()) return base::Errorf("invalid --%s \"\": want a value", name);
    tried.emplace_back(name, value);
    // The form with a separate value used up two arguments, the form with = just one.
    next += eq == std::string::npos ? 2 : 1;
  }
  std::string tryKnobs;
  // Joins the tried flags back into text such as "--variant x --check progress". It is empty
  // exactly when nothing was tried, and the test body relies on that to choose between CheckEntry
  // and CheckEntryUnder.
  for (const auto& [name, value] : tried) tryKnobs += (tryKnobs.empty() ? "--" : " --") + name + " " + value;
  // Each entry's knobs with the fix's on top, checked before anything runs.
  std::vector<Knobs> under;
  for (const CorpusEntry& e : entries) {
    // A copy, so the entry keeps the knobs it was saved with. Tried flags are applied in
    // command-line order.
    Knobs k = e.Cex.K;
    for (const auto& [name, value] : tried) {
      if (base::Error kerr = SetKnob(*e.Cex.W, name, value, k)) return kerr;
    }
    if (base::Error kerr = CheckVariantsApply(*e.Cex.W, k)) return kerr;
    // One push for each entry, or an early return, keeps under[i] the knobs of entries[i], which
    // the test body counts on.
    under.push_back(k);
  }
  // The lambdas hold references to entries, under and tryKnobs, so these locals must stay alive
  // and unchanged until runner::Main returns.
  const runner::DynamicScenario test{"TestCorpus", [&entries, &under, &tryKnobs](runner::T& t) {
                                       for (std::size_t i = 0; i < entries.size(); ++i) {
                                         const CorpusEntry& e = entries[i];
                                         const Knobs& k = under[i];
                                         t.Run(e.Name, [&e, &k, &tryKnobs](runner::T& et) {
                                           // Another build is only worth a log line: the entry
                                           // still runs, and its verdict alone decides the test.
                                           if (!e.Cex.Build.empty() && e.Cex.Build != BuildVersion()) {
                                             et.Logf("written by build %s; this is build %s", e.Cex.Build,
                                                     BuildVersion());
                                           }
                                           const EntryVerdict v = tryKnobs.empty()
                                                                      ? CheckEntry(e.Cex)
                                                                      : CheckEntryUnder(e.Cex, k, tryKnobs);
                                           if (v.Pass) {
                                             et.Log(v.Text);
                                           } else {
                                             et.Error(v.Text);
                                           }
                                         });
                                       }
                                     }};
  // The package the reports name is the program's.
  std::vector<std::string> argv{"clusterexplore"};
  // next is the first argument not used above. For run DIR --check progress -test.v it is 4, so
  // the runner sees clusterexplore -test.v.
  argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  std::vector<const char*> cargv;
  // These pointers lead into the strings of argv, so argv must not change from here on. The
  // closing null follows the C convention for argv and is not counted in the size passed to the
  // runner.
  for (const std::string& s : argv) cargv.push_back(s.c_str());
  cargv.push_back(nullptr);
  // The runner writes to the process's own streams, so text still buffered in ctx.out is pushed
  // out first to keep the output in order.
  std::fflush(ctx.out);
  status =
      runner::Main(std::span<const runner::DynamicScenario>(&test, 1), static_cast<int>(argv.size()), cargv.data());
  return {};
}

}  // namespace
}  // namespace explore
