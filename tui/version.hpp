/*
 * Defines the version string as one constant shared by all includers.
 */
#pragma once

namespace ambrel::tui {

inline constexpr const char* version_text = "0.5.43 (6dfad086)";

}  // namespace ambrel::tui
