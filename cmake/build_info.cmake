# cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P build_info.cmake
# Writes OUTPUT, a header with the version and the commit the build came from, and leaves it
# untouched when neither changed, so that a rebuild compiles nothing more. Run on every build.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
endif()
string(CONCAT text "// Written by cmake/build_info.cmake on every build.\n#pragma once\n\n"
         "#define CARDBOT_VERSION \"${VERSION}\"\n#define CARDBOT_COMMIT \"${commit}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
