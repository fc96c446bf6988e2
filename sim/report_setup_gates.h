// Summary lines that say what setup bytes decided: which board GPIO tables the entry
// point applied or skipped, and the policy update mode when it held the block updates
// back.
//
// What happened is read from the event log (a table was applied when the module read
// its address PCD during a `dispatch` event; the policy update read `Setup` in
// OnPolicyServiceReady); the deciding bytes are shown as the scenario stores them, with
// the rule they are read by:
//
//   board GPIO tables:
//     PCD 0x0B  skipped  PCD 0x4B is false, Setup+0x8EE is 0x00 (applied when true and nonzero)
//     PCD 0x0F  applied  PchSetup+0x46A is 0x00 (applied when 0): 3 entries at 0xFFD00000
//     PCD 0x11  skipped  PchSetup+0x46C is 0x01 (applied when 0)
//   policy update: PolicyUpdateMode (Setup+0x0A) is 0x00: ...
#pragma once

#include <string>

#include "sim/report.h"

namespace sim {

// The board GPIO table lines; nothing when the entry point did not run.
void AppendBoardTablesSummary(const ReportContext& context, std::string& out);
// One line when the policy update read a `PolicyUpdateMode` of 0; nothing otherwise.
void AppendPolicyModeSummary(const ReportContext& context, std::string& out);

}  // namespace sim
