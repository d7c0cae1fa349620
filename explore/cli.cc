// The clusterexplore command line as a library: the program is this run
// over the default catalogue, and tests run it over catalogues of their own.
// Each command lives in its own file (explore/cmd_NAME.cc); this file is the
// table of them and the one place output errors are reported.
#include "explore/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "explore/command.h"

namespace explore {
namespace {

// The commands, in the order `clusterexplore --help` lists them.
const Command* const kCommands[] = {&kSweepCommand, &kReplayCommand,  &kShrinkCommand,   &kMergeCommand,
                                    &kCheckCommand, &kCompareCommand, &kVariantsCommand, &kCorpusCommand};

base::Error dispatch(const Context& ctx, std::span<const std::string> args, int& status) {
  if (args.empty()) {
    std::fputs(ProgramHelp(kCommands, ctx.catalog).c_str(), ctx.err);
    status = kExitUsage;
    return {};
  }
  const std::string_view name = args[0];
  if (name == "-h" || name == "--help" || name == "help") {
    ctx.Print(ProgramHelp(kCommands, ctx.catalog));
    return {};
  }
  for (const Command* c : kCommands) {
    if (c->name != name) continue;
    if (c->runRaw != nullptr) return c->runRaw(ctx, args.subspan(1), status);
    Args a;
    if (base::Error err = ParseArgs(*c, args.subspan(1), a)) return err;
    if (a.help) {
      ctx.Print(CommandHelp(ctx.catalog, *c));
      return {};
    }
    return c->run(ctx, a, status);
  }
  return base::Errorf("unknown command %q (see clusterexplore --help)", name);
}

}  // namespace

int RunCommandLine(std::span<const std::string> args, const Catalog& catalog, std::FILE* out, std::FILE* err,
                   std::string_view program) {
  const Context ctx{catalog, out, err, ShellWord(program)};
  int status = kExitPass;
  const base::Error failure = dispatch(ctx, args, status);
  // Output that did not arrive is an error whatever the verdict: a report
  // cut short must not pass for a whole one.
  base::Error flushed;
  if (out == stdout) {
    flushed = base::FlushStandardOutput();
  } else if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    flushed = base::Errorf("write output: %s", std::strerror(errno));
  }
  if (failure || flushed) {
    const std::string line =
        "clusterexplore: " + base::EscapeControlBytes((failure ? failure : flushed).Message()) + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
    return kExitUsage;
  }
  return status;
}

}  // namespace explore
