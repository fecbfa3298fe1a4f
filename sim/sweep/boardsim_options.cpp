/*
 * Decides whether an option may be used in a sweep and what is known about it. A table built from
 * the program's own declared options maps each spelling to the same facts, and the lookup then
 * checks the option's long name against a list of refusals.
 */
#include "sweep/boardsim_options.h"

#include <map>
#include <sstream>
#include <vector>

#include "options.h"

namespace sim::sweep {

namespace {

// Options that read a file the user names (the image is the positional argument).
constexpr std::string_view kInputFiles[] = {"--profile", "--scenario", "--fleet"};

// Options a sweep sets itself or that wait for a person.
const std::map<std::string_view, std::string_view> kRefused = {
    {"--json", "the sweep writes each run's result files itself"},
    {"--fleet-json", "the sweep writes each run's result files itself"},
    {"--energy-json", "the sweep writes each run's result files itself"},
    {"--gdb", "it waits for a debugger"},
    {"--gdb-wait", "it waits for a debugger"},
    {"--console-pty", "it waits for a terminal"},
    {"--realtime", "a sweep runs as fast as it can"},
    {"--help", "it runs nothing"},
};

struct Table {
  std::map<std::string, OptionInfo> by_name;  // every name of each option, short ones too
  Table() {
    OptionInfo image;
    image.name = "image";
    image.input_file = true;
    by_name["image"] = image;
    for (const auto& d : boardsim::declared_options()) {
      std::vector<std::string> names;
      std::stringstream in(d.names);
      for (std::string n; std::getline(in, n, ',');) names.push_back(n);
      // The names come as one comma-separated text: "-s,--long" gives two keys, both with the name
      // "--long".
      OptionInfo info;
      for (const auto& n : names)
        if (n.rfind("--", 0) == 0 && info.name.empty()) info.name = n;
      if (info.name.empty()) continue;  // the positional image
      info.flag = d.flag;
      // An option that takes neither Fleet nor Board alone is marked for both.
      info.board = d.takes != boardsim::Takes::Fleet;
      info.fleet = d.takes != boardsim::Takes::Board;
      for (auto f : kInputFiles) info.input_file |= info.name == f;
      for (const auto& n : names)
        if (n.rfind("-", 0) == 0) by_name[n] = info;
    }
  }
};

}  // namespace

const OptionInfo* find_option(std::string_view written, std::string* why) {
  // Built at the first call and kept until the program ends, so the returned pointers stay valid.
  static const Table table;
  const auto it = table.by_name.find(std::string(written));
  if (it == table.by_name.end()) {
    *why = "boardsim has no option " + std::string(written);
    return nullptr;
  }
  // The search uses the long name, so a short spelling is refused too, while the message repeats
  // what was written. On success *why is left alone.
  if (const auto r = kRefused.find(it->second.name); r != kRefused.end()) {
    *why = std::string(written) + " cannot be given in a sweep: " + std::string(r->second);
    return nullptr;
  }
  return &it->second;
}

}  // namespace sim::sweep
