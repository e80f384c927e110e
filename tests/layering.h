// The folder rule of the source tree, as a function the layering test applies to every
// include: base knows nothing of the rest; corvane knows base only; the program reaches the
// client through its front headers; the stand-in is the client's independent peer and shares
// with it only the service constants, the protobuf schemas and the Signal binding; test
// support never reaches shipped code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::layering {

// Why `file` (a path from the project root, such as "app/core/state.cc") may not include
// `header` (a quoted include, such as "corvane/store/device.h"); nothing when it may.
// Includes that are not the project's own (system and library headers) are always allowed.
std::optional<std::string> forbidden(std::string_view file, std::string_view header);

}  // namespace velkor::layering
