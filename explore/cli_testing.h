// For tests: runs the command line in this process, as clusterexplore would
// run it, and keeps what it wrote to each stream.
#ifndef EXPLORE_CLI_TESTING_H_
#define EXPLORE_CLI_TESTING_H_

#include <cstdio>
#include <string>
#include <vector>

#include "explore/cli.h"
#include "explore/workload.h"

namespace explore {

struct CliRun {
  int Status = 0;   // the exit status
  std::string Out;  // standard output
  std::string Err;  // standard error
};

// All of f from its start; closes f.
inline std::string ReadAllAndClose(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

inline CliRun RunCli(const std::vector<std::string>& args, const Catalog& catalog = DefaultCatalog()) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CliRun r;
  r.Status = RunCommandLine(args, catalog, out, err);
  r.Out = ReadAllAndClose(out);
  r.Err = ReadAllAndClose(err);
  return r;
}

}  // namespace explore

#endif  // EXPLORE_CLI_TESTING_H_
