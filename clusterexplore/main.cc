// clusterexplore: sweeps, replays, shrinks and merges seeded runs of the
// cluster models beyond the catalogue's fixed seeds (the command line is
// explore/cli.h, over the default catalogue of workloads).
#include <cstdio>
#include <string>
#include <vector>

#include "explore/cli.h"
#include "explore/workload.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* program = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "clusterexplore";
  return explore::RunCommandLine(args, explore::DefaultCatalog(), stdout, stderr, program);
}
