// Reading the single YAML (or JSON) document of a scenario file.
//
// yaml-cpp's LoadAll does not end on some malformed input: a stray flow entry (",")
// where a document's top node belongs is never consumed, so each parser call yields
// one more empty document, forever. The reader here asks the parser for at most two
// documents: the first is the scenario, a second one is an error.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

namespace sim {

// The document of `text` (a null node when the text holds none). Throws ScenarioError
// naming `file` and the line for malformed YAML and for a second document.
YAML::Node LoadSingleDocument(std::string_view text, const std::string& file);

}  // namespace sim
