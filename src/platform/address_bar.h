// The accessibility tree of a top-level window, as far as the address-bar
// search needs it: which elements are editable text fields, their text, and
// their children in the tree's order.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace velm::platform {

class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  // True for an editable one-line text field (the kind an address bar is).
  virtual bool is_edit() = 0;
  // The field's text as UTF-8; none when it cannot be read.
  virtual std::optional<std::string> value() = 0;
  // At most `limit` children, in order; reading stops at the first child that
  // cannot be read.
  virtual std::vector<std::unique_ptr<AccessibleElement>> children(size_t limit) = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The element of the given top-level window; nullptr when the accessibility
  // service cannot be reached or does not know the window.
  virtual std::unique_ptr<AccessibleElement> window_element(WindowHandle window) = 0;
};

Accessibility& accessibility();
// nullptr restores the real one. The caller keeps ownership.
void set_accessibility(Accessibility* a);

}  // namespace velm::platform
