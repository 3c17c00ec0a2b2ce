// The built-in agent brief document. Only the block between the markers is
// sent to an agent; the notes around it are for whoever edits the text.
#include "agents/briefs.h"
#include "lib/text.h"

namespace quorvane::agents {
namespace {

// The raw string delimiter lets the text hold quotes, backslashes and parentheses unescaped; only
// the exact sequence )BRIEF" ends it. Both markers must stay exactly as written, because
// builtin_agent_brief keeps only the text between them. The brief block must not contain the end
// marker.
constexpr std::string_view kBuiltinDocument = R"BRIEF(# Agent brief (built in)

Every coding-agent session that starts in a tab is told the block below once,
through its SessionStart hook. It is paid for in tokens in every session on
every tab, so keep it short: anything an agent does not need within its first
few turns belongs in the handbook, which agents read on demand.

A machine may replace it with /etc/quorvane/agent-brief.md and a user with
agent-brief.md directly in the configuration root. A replacement with these
two markers sends only its marked block; one without them is sent whole.

<!-- BRIEF-START -->
You are one tab among several. Other agents are running beside you, and you can
reach them from the shell.

**See and reach the others**
- `quorvane peers` — sibling tabs: index, name, state, cwd
- `quorvane dispatch --to <tab> "<prompt>"` — send work (`--wait` to block)
- `quorvane note --topic <t> "<msg>"` / `quorvane notes --topic <t>` — broadcast
- `quorvane handoff <file> <tab>` — drop a file in another tab's `inbox/`

**Shared work — no coordinator, no supervisor**
- `quorvane tasks` — the board
- `quorvane take` — lease the best open task *for you* (exit 3 = nothing free)
- `quorvane done <task> "<result>"` — finish it (`--fail "<why>"` if you gave up)
- `quorvane wait <task>` — block until it ends: exit 0 done, 1 failed, 3 running
- Never work on a task you did not `take`: the lease is what stops two agents
  duplicating each other. If `take` says a task is held, pick another.

**When you are finished**
- `quorvane close` — with no argument, closes YOUR tab. Do this when your
  work is done and reported, so the tab does not sit there reading "open".

**Etiquette**
- Only `dispatch` to a tab `peers` shows as `idle` or `waiting` — never mid-turn.
- Never `--resume`/`--continue` another tab's session; it strips the session id.
- Say who you are with `quorvane set-meta role <what-you-are-doing>`.

`<verb> --help` for details. The handbook is `self-organization.md` (the
model) and `fleet-playbook.md` (how to run a fleet) — in the repo's `docs/`,
or `/usr/share/doc/quorvane/` on a machine that only has the package.
<!-- BRIEF-END -->

Notes for maintainers: name only commands that exist and behave as written;
an agent follows the text literally. Test changes with `quorvane brief`.
)BRIEF";

}  // namespace

// The whole document as stored in the program, including the notes around the marked block.
std::string_view builtin_agent_brief_document() { return kBuiltinDocument; }

// Spliced once, on first use, into a function-local static that lives for the whole program, so
// the returned view stays valid. If a marker were missing, splice_brief_markers would return its
// input, and the whole document, notes included, would be sent.
std::string_view builtin_agent_brief() {
  static const std::string text = splice_brief_markers(kBuiltinDocument);
  return text;
}

}  // namespace quorvane::agents
