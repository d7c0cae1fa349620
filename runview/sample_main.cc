// runview_sample: writes the page of one seeded run, for the browser tests and
// for looking at a run before the exploration program can.
//   runview_sample sim WORKLOAD SEED OUT.html [JITTER_MAX]
//   runview_sample explorer SEED STEPS OUT.html
// Exit status 0 when the page was written (whatever the run's verdict), 2 on
// a bad command line or an unwritable file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/integer.h"
#include "distsim/explorer.h"
#include "distsim/sim_workload.h"
#include "runview/from_distsim.h"
#include "runview/view.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: runview_sample sim WORKLOAD SEED OUT.html [JITTER_MAX]\n"
               "       runview_sample explorer SEED STEPS OUT.html\n");
  return 2;
}

// A whole decimal argument that fits Int (the programs' one parser).
template <typename Int>
bool parseInt(const char* text, Int& out) {
  return base::ParseDecimal(text, out) == base::NumError::kNone;
}

int write(const std::string& path, const std::string& html) {
  if (const base::Error err = base::WriteOutput(path, html)) {
    std::fprintf(stderr, "runview_sample: %s\n", err.Message().c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string_view mode = argv[1];
  std::int64_t seed = 0;
  if (mode == "sim") {
    const distsim::SimWorkload* found = distsim::FindSimWorkload(argv[2]);
    if (found == nullptr) return usage();
    const distsim::SimWorkload& workload = *found;
    distsim::SimKnobs knobs = distsim::DefaultSimKnobs(workload);
    if (!parseInt(argv[3], seed) || (argc > 5 && !parseInt(argv[5], knobs.JitterMax))) return usage();
    const distsim::SimulatorRun run = distsim::RunSimWorkload(workload, seed, knobs);
    runview::SimulatorView view = runview::SimulatorViewFromRun(*run.sim);
    view.title = std::string(workload.Name) + " seed " + std::to_string(seed);
    view.facts.insert(view.facts.begin(), {"jitter-max " + std::to_string(knobs.JitterMax),
                                           "writes " + std::to_string(knobs.Writes),
                                           "mode " + knobs.Mode.String()});
    return write(argv[4], runview::RenderSimulatorHtml(view));
  }
  if (mode == "explorer") {
    int steps = 0;
    if (!parseInt(argv[2], seed) || !parseInt(argv[3], steps) || steps < 0) return usage();
    base::Rand rng(seed);
    distsim::RandDraws draws(rng);
    runview::RecordedWalk walk = runview::RecordExplorerWalk(seed, static_cast<int>(steps), draws);
    const auto& result = walk.Result;
    runview::ExplorerView& view = walk.View;
    view.title = "explorer seed " + std::to_string(seed);
    view.facts = {std::to_string(steps) + " steps asked, " + std::to_string(result->Steps.size()) + " run",
                  "mode sync_quorum, members p r1 r2"};
    return write(argv[4], runview::RenderExplorerHtml(view));
  }
  return usage();
}
