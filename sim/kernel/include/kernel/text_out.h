// Text the simulator writes for other programs and for the terminal: JSON strings, XML text and
// whole files, with every write checked. Texts come from scenario files and the firmware's console
// and may hold any bytes; each form below is valid in its sink whatever they are.
#pragma once
#include <string>
#include <string_view>

namespace sim {

// A JSON string literal, quotes included; a byte that is not UTF-8 becomes \ufffd.
std::string json_string(std::string_view s);
// Text for an XML element or attribute; control characters XML 1.0 cannot carry become '?', a
// byte that is not UTF-8 becomes U+FFFD.
std::string xml_text(std::string_view s);
// Text for one line on a terminal: line ends, escape and other control characters shown as
// \n, \r, \x1b (C1 controls as \u009b), a byte that is not UTF-8 as \xff; tabs and valid
// UTF-8 as they are.
std::string terminal_text(std::string_view s);
// Writes `text` to `path`; false, with "cannot write PATH" in `error`, if it could not be written.
bool write_text_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace sim
