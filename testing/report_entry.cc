/*
 * Searches a JSON list for the first object whose key equals a given string, and records a test
 * failure when none does.
 */
#include "testing/report_entry.h"

#include <gtest/gtest.h>

namespace pei::testing {

const sim::Json& ReportEntry(const sim::Json& list, const std::string& key,
                             const std::string& value) {
  // Static, so the returned reference outlives the call.
  static const sim::Json kMissing = sim::Json::object();
  if (list.is_array()) {
    for (const sim::Json& entry : list) {
      if (entry.is_object() && entry.contains(key) && entry[key] == value) return entry;
    }
  }
  ADD_FAILURE() << "no entry with " << key << " " << value << " in " << list.dump();
  return kMissing;
}

}  // namespace pei::testing
