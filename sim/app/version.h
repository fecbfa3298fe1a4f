// What --version prints: boardsim's version, the Unicorn engine it runs on, and the build.
#pragma once
#include <string>

namespace boardsim {

std::string version_text();

}  // namespace boardsim
