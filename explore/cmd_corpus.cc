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
base::Error runCorpus(const Context& ctx, std::span<const std::string> args, int& status);
}  // namespace

const Command kCorpusCommand{
    .name = "corpus",
    .usage = "corpus run DIR [-test.v] [-test.run RE] [-test.json] [-test.junit FILE] ...",
    .summary = "replay every counterexample of a corpus folder as a test, reported as the catalogues report",
    .takesKnobs = false,
    .notes =
        "Each entry DIR/NAME.cex is the test TestCorpus/NAME. It passes while the run still fails as\n"
        "the file expects, and fails when the failure is gone (\"fixed\": mark the entry \"expect pass\"\n"
        "to keep it as a regression check) or fails another way. The flags are the catalogue programs'.\n",
    .runRaw = runCorpus};

namespace {

// corpus run DIR [runner flags]: the entries as the tests of one catalogue,
// run and reported by the scenario runner (on the process's own standard
// streams, as the catalogue programs report).
base::Error runCorpus(const Context& ctx, std::span<const std::string> args, int& status) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    ctx.Print(CommandHelp(ctx.catalog, kCorpusCommand));
    return {};
  }
  if (args.size() < 2 || args[0] != "run") return base::Errorf("usage: clusterexplore %s", kCorpusCommand.usage);
  auto [entries, err] = ReadCorpus(args[1], ctx.catalog);
  if (err) return err;
  const runner::DynamicScenario test{"TestCorpus", [&entries](runner::T& t) {
                                       for (const CorpusEntry& e : entries) {
                                         t.Run(e.Name, [&e](runner::T& et) {
                                           if (!e.Cex.Build.empty() && e.Cex.Build != BuildVersion()) {
                                             et.Logf("written by build %s; this is build %s", e.Cex.Build,
                                                     BuildVersion());
                                           }
                                           const EntryVerdict v = CheckEntry(e.Cex);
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
  argv.insert(argv.end(), args.begin() + 2, args.end());
  std::vector<const char*> cargv;
  for (const std::string& s : argv) cargv.push_back(s.c_str());
  cargv.push_back(nullptr);
  std::fflush(ctx.out);
  status =
      runner::Main(std::span<const runner::DynamicScenario>(&test, 1), static_cast<int>(argv.size()), cargv.data());
  return {};
}

}  // namespace
}  // namespace explore
