// A JSON writer that appends to a string as it is called: the report is written while
// the platform is walked, never built as a tree first.
//
// The layout is the one of nlohmann's dump(2): two-space indentation, one member or
// element per line, `"key": value`, empty containers as `{}` and `[]`. Strings are
// escaped as that dump escapes them (\" \\ \b \f \n \r \t, other control characters
// as \u00XX, everything else as it is), and bytes that are not UTF-8 are replaced by
// U+FFFD, so texts taken from platform memory never end a report.
//
//   JsonWriter w(out);
//   w.BeginObject();
//   w.Key("address").Hex(0x7E000000);
//   w.Key("handlers").BeginArray();
//   …
//   w.EndArray();
//   w.EndObject();
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "module/platform/efi_types.h"

namespace sim {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next member of the open object; its value follows.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view text);
  JsonWriter& Null();
  JsonWriter& Bool(bool value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Int(int64_t value);
  // Strings of the report's conventions: "0x1F", registry-form GUIDs, "0102AB".
  JsonWriter& Hex(uint64_t value);
  JsonWriter& Guid(const pei::Guid& guid);
  JsonWriter& HexBytes(const std::vector<uint8_t>& bytes);
  // A value built elsewhere as a tree, written in the same layout.
  JsonWriter& Value(const nlohmann::ordered_json& value);

  std::string& out() { return out_; }

 private:
  void BeforeValue();
  void NextMember();
  void Indent(size_t depth);
  void End(char bracket);

  std::string& out_;
  // One entry per open container: whether it has a member or element yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

// Appends `text` as the inside of a JSON string (no quotes), escaped as above.
void AppendJsonEscaped(std::string& out, std::string_view text);

}  // namespace sim
