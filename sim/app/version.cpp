#include "version.h"

#include <unicorn/unicorn.h>

#include "kernel/diagnostics.h"

namespace boardsim {

extern const char kBuildRevision[];  // build_info.cpp, written at every build

std::string version_text() {
  unsigned major = 0, minor = 0;
  const unsigned v = uc_version(&major, &minor);  // 0xMMmmpp..: the library loaded, not the headers
  return sim::strprintf("boardsim %s (sensor node board simulator)\nUnicorn %u.%u.%u\nbuild %s, %s, %s %s",
                        BOARDSIM_VERSION, major, minor, (v >> 8) & 0xFFu, kBuildRevision, BOARDSIM_BUILD_TYPE,
#if defined(__clang__)
                        "clang", __clang_version__
#else
                        "GCC", __VERSION__
#endif
  );
}

}  // namespace boardsim
