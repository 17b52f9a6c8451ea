// Where the application keeps its data on this OS.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace velm::platform {

inline constexpr const char* kAppIdentifier = "com.velm.tracker";

// $XDG_DATA_HOME (or ~/.local/share) joined with the application identifier.
Result<std::filesystem::path> default_app_data_dir();

}  // namespace velm::platform
