// The shell's application handle as the native modules see it: they emit events
// to the UI through it and ask it for the application data directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace velm {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers the event to every webview of the application.
  virtual Status emit_event(const std::string& name, const Json& payload) = 0;
  virtual Result<std::filesystem::path> app_data_dir() = 0;
};

// Modules keep their own copy of the handle.
using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace velm
