// The `remote` command: pass-through; its body reads its own words.
#include "cli/tree.h"

namespace quorvane::cli::tree {

using grammar::CommandDef;

std::vector<CommandDef> remote_commands() {
  return {CommandDef("remote")
              .arg(pass_through_args(passed_to("cli::remote::run")))
              .about_("Talk to a remote quorvane (HTTPS API of a saved `RemoteEndpoint`)")};
}

}  // namespace quorvane::cli::tree
