// The folder rule of the source tree, as functions the layering test applies to every include:
// base knows nothing of the rest; corvane knows base only; the program reaches the client
// through its front headers; the stand-in is the client's independent peer and shares with it
// only the service constants, the protobuf schemas and the Signal binding; test support never
// reaches shipped code. Inside the client and inside the program, folders stand on floors and
// include only their own folder or lower floors. Only a `platform` folder speaks to the
// operating system through its own headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::layering {

// Why `file` (a path from the project root, such as "app/core/state.cc") may not include
// `header` (a quoted include, such as "corvane/store/device.h"); nothing when it may.
// Includes that are not the project's own (system and library headers) are always allowed.
std::optional<std::string> forbidden(std::string_view file, std::string_view header);

// Why `file` may not include the system header `header` (written in angle brackets, such as
// "unistd.h" or "sys/stat.h"); nothing when it may. POSIX, Linux and Windows headers belong to
// files under a folder named `platform`; the C++ standard's headers and libraries' headers are
// allowed everywhere.
std::optional<std::string> forbiddenSystemHeader(std::string_view file, std::string_view header);

}  // namespace velkor::layering
