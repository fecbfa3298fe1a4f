# Writes OUT, a source file with the source tree's git revision, only when the revision changed,
# so that a build with nothing new compiles nothing. Run at every build (sim/app/CMakeLists.txt).
#   cmake -DSOURCE_DIR=... -DOUT=... -P build_info.cmake
execute_process(COMMAND git describe --always --dirty --tags
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR revision STREQUAL "")
  set(revision "unknown revision")
endif()
set(text "// Written by cmake/build_info.cmake.\nnamespace boardsim {\nextern const char kBuildRevision[] = \"${revision}\";\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
