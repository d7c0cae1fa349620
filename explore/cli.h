// The clusterexplore command line: sweep, replay, shrink and merge over a
// catalogue of workloads. Subcommands and their flags follow the GNU
// conventions users know (--flag value, --flag=value, --help on the program
// and on each subcommand); exit status 0 when no run failed, 1 when one did,
// 2 on bad usage or unreadable input, after one line on the error stream
// and with no output file half-written.
//
// Thread-compatible: one call at a time per pair of streams; a sweep runs
// its seeds on threads of its own.
#ifndef EXPLORE_CLI_H_
#define EXPLORE_CLI_H_

#include <cstdio>
#include <span>
#include <string>

#include "explore/workload.h"

namespace explore {

// Runs one command line (args without the program's name) over catalog,
// printing to out and err. Returns the exit status. program is the program
// as invoked (argv[0]): the replay commands it prints name it, so that they
// run from where the user ran it.
int RunCommandLine(std::span<const std::string> args, const Catalog& catalog, std::FILE* out, std::FILE* err,
                   std::string_view program = "clusterexplore");

}  // namespace explore

#endif  // EXPLORE_CLI_H_
