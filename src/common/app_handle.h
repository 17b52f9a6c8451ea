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
  // Delivers the event, its payload given as compact JSON text, to every
  // webview of the application. Text, so that a payload written in field order
  // reaches the UI in that order.
  virtual Status emit_event_text(const std::string& name, const std::string& payload_json) = 0;
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  Status emit_event(const std::string& name, const Json& payload) {
    return emit_event_text(name, json_to_text(payload));
  }
  Status emit_event(const std::string& name, const OrderedJson& payload) {
    return emit_event_text(name, json_to_text(payload));
  }
};

// Modules keep their own copy of the handle.
using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace velm
