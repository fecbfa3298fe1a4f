// Text the simulator writes for other programs: JSON strings, XML text and whole files, with
// every write checked.
#pragma once
#include <string>
#include <string_view>

namespace sim {

// A JSON string literal, quotes included.
std::string json_string(std::string_view s);
// Text for an XML element or attribute; control characters XML 1.0 cannot carry become '?'.
std::string xml_text(std::string_view s);
// Writes `text` to `path`; false, with "cannot write PATH" in `error`, if it could not be written.
bool write_text_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace sim
