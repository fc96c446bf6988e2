#include "sim/json_writer.h"

#include <charconv>
#include <cstring>

#include "sim/format.h"

namespace sim {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool NeedsCare(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      static constexpr char kDigits[] = "0123456789abcdef";
      const char esc[] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

}  // namespace

// UTF-8 is checked as the Unicode standard's table of well-formed sequences gives it
// (no overlong forms, no surrogates, nothing above U+10FFFF). A sequence is given up at
// the first byte that cannot continue it: what it had written is taken back and one
// U+FFFD stands for it; that byte then starts afresh (unless it was a lead byte that
// can start nothing, which the U+FFFD covers). A sequence cut off by the end of the
// text is one U+FFFD as well.
void AppendJsonEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;
  while (plain < text.size() && !NeedsCare(static_cast<unsigned char>(text[plain]))) ++plain;
  out.append(text.data(), plain);
  size_t accepted = out.size();        // out's size after the last whole character
  unsigned need = 0;                   // continuation bytes the open sequence still needs
  unsigned char lo = 0x80, hi = 0xBF;  // the range its next byte must fall in
  for (size_t i = plain; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (need > 0) {
      if (c < lo || c > hi) {
        out.resize(accepted);
        out += kReplacement;
        accepted = out.size();
        need = 0;
        continue;  // the byte starts afresh
      }
      out += static_cast<char>(c);
      ++i;
      lo = 0x80, hi = 0xBF;  // only a sequence's second byte has a narrower range
      if (--need == 0) accepted = out.size();
      continue;
    }
    ++i;
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        AppendControl(out, c);
      } else {
        out += static_cast<char>(c);
      }
      accepted = out.size();
      continue;
    }
    lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {  // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF
      out += kReplacement;
      accepted = out.size();
      continue;
    }
    out += static_cast<char>(c);
  }
  if (need > 0) {
    out.resize(accepted);
    out += kReplacement;
  }
}

namespace {

// ",\n" and the indentation of the deepest level most documents reach, so that a line
// break is one append.
constexpr size_t kFastDepth = 32;
struct LineBreaks {
  char text[2 + 2 * kFastDepth];
  constexpr LineBreaks() : text() {
    text[0] = ',';
    text[1] = '\n';
    for (size_t i = 2; i < sizeof text; ++i) text[i] = ' ';
  }
};
constexpr LineBreaks kLineBreaks;

// Keys and short strings without anything to escape go out in one append.
constexpr size_t kShortText = 60;

bool Plain(std::string_view text) {
  for (char c : text) {
    if (NeedsCare(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

void JsonWriter::Indent(size_t depth) {
  for (; depth > kFastDepth; depth -= kFastDepth) out_.append(kLineBreaks.text + 2, 2 * kFastDepth);
  out_.append(kLineBreaks.text + 2, 2 * depth);
}

// A line break before the next member or element of the open container, comma first
// unless it is the first.
void JsonWriter::NextMember() {
  if (filled_.empty()) return;
  const size_t depth = filled_.size();
  const bool comma = filled_.back();
  filled_.back() = true;
  if (depth <= kFastDepth) {
    out_.append(kLineBreaks.text + (comma ? 0 : 1), (comma ? 2 : 1) + 2 * depth);
  } else {
    out_.append(kLineBreaks.text + (comma ? 0 : 1), comma ? 2 : 1);
    Indent(depth);
  }
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  NextMember();
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  NextMember();
  after_key_ = true;
  if (key.size() <= kShortText && Plain(key)) {
    char text[kShortText + 4];
    text[0] = '"';
    std::memcpy(text + 1, key.data(), key.size());
    std::memcpy(text + 1 + key.size(), "\": ", 3);
    out_.append(text, key.size() + 4);
    return *this;
  }
  out_ += '"';
  AppendJsonEscaped(out_, key);
  out_ += "\": ";
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  filled_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  filled_.push_back(false);
  return *this;
}

void JsonWriter::End(char bracket) {
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled) {
    out_ += '\n';
    Indent(filled_.size());
  }
  out_ += bracket;
}

JsonWriter& JsonWriter::EndObject() {
  End('}');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  End(']');
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  BeforeValue();
  if (text.size() <= kShortText && Plain(text)) {
    char quoted[kShortText + 2];
    quoted[0] = '"';
    std::memcpy(quoted + 1, text.data(), text.size());
    quoted[text.size() + 1] = '"';
    out_.append(quoted, text.size() + 2);
    return *this;
  }
  out_ += '"';
  AppendJsonEscaped(out_, text);
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

JsonWriter& JsonWriter::Hex(uint64_t value) {
  BeforeValue();
  char text[kHexTextMax + 2];
  text[0] = '"';
  char* end = PutHex(text + 1, value);
  *end++ = '"';
  out_.append(text, end);
  return *this;
}

JsonWriter& JsonWriter::Guid(const pei::Guid& guid) {
  BeforeValue();
  char text[kGuidTextSize + 2];
  text[0] = '"';
  char* end = PutGuid(text + 1, guid);
  *end++ = '"';
  out_.append(text, end);
  return *this;
}

JsonWriter& JsonWriter::HexBytes(const std::vector<uint8_t>& bytes) {
  BeforeValue();
  out_ += '"';
  AppendHexBytes(out_, bytes.data(), bytes.size());
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object:
      BeginObject();
      for (const auto& item : value.items()) {
        Key(item.key());
        Value(item.value());
      }
      return EndObject();
    case Type::array:
      BeginArray();
      for (const auto& element : value) Value(element);
      return EndArray();
    case Type::string:
      return String(value.get_ref<const std::string&>());
    case Type::boolean:
      return Bool(value.get<bool>());
    case Type::number_unsigned:
      return Uint(value.get<uint64_t>());
    case Type::number_integer:
      return Int(value.get<int64_t>());
    case Type::null:
      return Null();
    default:  // floating-point, binary and discarded values: as the library writes them
      BeforeValue();
      out_ += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      return *this;
  }
}

}  // namespace sim
