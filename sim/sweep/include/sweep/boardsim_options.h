// boardsim's options as a sweep uses them, from boardsim's own table: which names exist, which
// are flags, which mode takes them, and which name an input file (read from the sweep file's
// folder when relative).
#pragma once
#include <string>
#include <string_view>

namespace sim::sweep {

struct OptionInfo {
  std::string name;  // the long name with its dashes, "--loss"; "image" for the image
  bool flag = false;
  bool board = true, fleet = true;  // the modes that take it
  bool input_file = false;
};

// The option written as `written` ("--loss", "-s", or "image"), or nullptr; `why` says why not
// when it names none or one a sweep cannot give (its result files, or one that waits for a person).
const OptionInfo* find_option(std::string_view written, std::string* why);

}  // namespace sim::sweep
