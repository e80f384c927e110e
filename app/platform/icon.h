// The program's icon, as the window, the splash and the menu entries show it: one drawing and
// sharp renderings of it at the sizes desktops ask for. The bytes live in the program itself,
// so a single copied file carries its icon.
#pragma once

#include <string_view>

namespace velkor {

// The sizes, in pixels square, that appIconPng has.
inline constexpr int kIconSizes[] = {16, 32, 48, 64, 128, 256};

// The drawing (SVG).
std::string_view appIconSvg();

// The PNG of `size` × `size` pixels; empty when `size` is not one of kIconSizes.
std::string_view appIconPng(int size);

}  // namespace velkor
