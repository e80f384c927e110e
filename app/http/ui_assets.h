// The page and its fonts, compiled into the program from ui/ and the font package at build time
// (cmake/embed_ui.cmake writes the definitions).
#pragma once

#include <string_view>

namespace velkor {

struct Asset {
  std::string_view contentType;  // the Content-Type header to answer with
  std::string_view body;
};

// The embedded file served at `path`: "/" is the page, "/fonts/..." its fonts. Null for any
// other path. The result points into static storage and lives as long as the program.
const Asset* findAsset(std::string_view path);

}  // namespace velkor
