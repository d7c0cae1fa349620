// clusterexplore variants: the protocol variants, each with the rule it
// changes.
#include "base/file.h"
#include "base/format.h"
#include "distsim/variant.h"
#include "explore/command.h"

namespace explore {
namespace {
base::Error runVariants(const Context& ctx, const Args& a, int& status);
}  // namespace

const Command kVariantsCommand{.name = "variants",
                               .usage = "variants",
                               .summary = "list the protocol variants, one a line: the name, then the rule it changes (and where it applies); then the named sets with their members",
                               .takesKnobs = false,
                               .run = runVariants};

namespace {

base::Error runVariants(const Context& ctx, const Args& a, int& status) {
  status = kExitPass;
  if (!a.positional.empty()) return base::Errorf("unexpected argument %q", a.positional[0]);
  for (const distsim::Variant& v : distsim::Variants()) {
    ctx.Print(base::Sprintf("%-22s %s%s\n", v.Name, v.Rule, v.InSimulator ? "" : " [explorer only]"));
  }
  // The named sets after the rules, each with its members.
  for (const distsim::NamedVariantSet& n : distsim::NamedVariantSets()) {
    ctx.Print(base::Sprintf("%-22s %s: %s\n", n.Name, n.Summary, n.Members));
  }
  return {};
}

}  // namespace
}  // namespace explore
