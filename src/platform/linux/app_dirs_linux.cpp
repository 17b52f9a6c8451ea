#include <cstdlib>

#include "platform/app_dirs.h"

namespace velm::platform {

Result<std::filesystem::path> default_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || *home == '\0') return make_error("neither XDG_DATA_HOME nor HOME is set");
  return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

}  // namespace velm::platform
