# Compresses the schema assets and writes them into a C++ source as byte arrays, so that the
# executable carries them and needs no file beside it. Run as a script:
#   cmake -DSOURCE_DIR=<dir> -DWORK_DIR=<dir> -DOUTPUT=<file.cpp> "-DASSETS=a;b" -P embed.cmake
# The arrays are constexpr, so that they are constant-initialised and the asset table, built
# during dynamic initialisation, can rely on them. Each asset is named "schema/<file>" and stored as one gzip stream (gzip -n: no name or time in
# the header, so the build is reproducible).
cmake_minimum_required(VERSION 3.25)

set(arrays "")
set(entries "")
set(index 0)
foreach(asset IN LISTS ASSETS)
  set(compressed "${WORK_DIR}/${asset}.gz")
  execute_process(
    COMMAND gzip -n -9 -c "${SOURCE_DIR}/${asset}"
    OUTPUT_FILE "${compressed}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${SOURCE_DIR}/${asset} failed: ${status}")
  endif()
  file(READ "${compressed}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char kAsset${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"schema/${asset}\", kAsset${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from the schema assets by embed.cmake; do not edit.
#include \"modules/schema/embedded.hpp\"

namespace schema {
namespace {

${arrays}
constexpr EmbeddedFile kFiles[] = {
${entries}};

}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }

}  // namespace schema
")
# Rewrite only on a change, so that an unchanged asset set does not recompile.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${content}" @ONLY)
