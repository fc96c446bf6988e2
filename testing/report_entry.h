// Looking up one entry of a report list (the PCDs, the HOBs, the handlers …) in a test.
#pragma once

#include <string>

#include "sim/report.h"

namespace pei::testing {

// The first entry of the array `list` whose `key` equals `value`; a test failure and
// an empty object when there is none, so that checks of its fields fail as well.
const sim::Json& ReportEntry(const sim::Json& list, const std::string& key,
                             const std::string& value);

}  // namespace pei::testing
