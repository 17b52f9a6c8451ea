// JSON values. The default object type keeps its keys byte-wise sorted, which is
// the order every record and payload is written in; OrderedJson keeps insertion
// order for the few records that are written in field order.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velm {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a whole UTF-8 document; nothing but white space may follow the value.
std::optional<Json> parse_json(const std::string& text);
// Compact text, no white space. Invalid UTF-8 in strings is replaced, never thrown.
std::string json_to_text(const Json& value);
std::string json_to_text(const OrderedJson& value);

}  // namespace velm
