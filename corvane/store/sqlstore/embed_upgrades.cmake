# Turns the schema upgrade files into a C++ source file (run with cmake -P).
#   -DOUTPUT=<generated .cc>  -DFILES=<"|"-separated list of .sql files>
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(entries "")
set(index 0)
list(SORT FILES)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND body "const unsigned char kFile${index}[] = {${hex}};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), sizeof kFile${index})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from corvane/store/sqlstore/upgrades/*.sql; do not edit.
#include \"corvane/store/sqlstore/upgrade.h\"

namespace corvane::sqlstore {
namespace {
${body}}  // namespace

std::span<const UpgradeFile> embeddedUpgradeFiles() {
  static const UpgradeFile kFiles[] = {
${entries}  };
  return kFiles;
}

}  // namespace corvane::sqlstore
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
