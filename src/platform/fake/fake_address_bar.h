// An accessibility tree built by the test: nodes are edit fields or plain
// containers, and the fake counts searches and examined elements.
#pragma once

#include <map>
#include <mutex>

#include "platform/address_bar.h"

namespace velm::platform {

struct FakeNode {
  bool edit = false;
  std::optional<std::string> value;
  std::vector<FakeNode> children;

  static FakeNode field(std::string text) { return FakeNode{true, std::move(text), {}}; }
  static FakeNode group(std::vector<FakeNode> kids) { return FakeNode{false, std::nullopt, std::move(kids)}; }
};

class FakeAccessibility final : public Accessibility {
 public:
  void set_window(WindowHandle w, FakeNode root) {
    std::lock_guard l(mu_);
    windows_[w] = std::move(root);
  }
  void remove_window(WindowHandle w) {
    std::lock_guard l(mu_);
    windows_.erase(w);
  }
  int searches() const {
    std::lock_guard l(mu_);
    return searches_;
  }
  // Elements whose kind was asked for, over all searches.
  int examined() const {
    std::lock_guard l(mu_);
    return examined_;
  }

  std::unique_ptr<AccessibleElement> window_element(WindowHandle w) override {
    std::lock_guard l(mu_);
    ++searches_;
    auto it = windows_.find(w);
    if (it == windows_.end()) return nullptr;
    return std::make_unique<Element>(this, it->second);
  }

 private:
  class Element final : public AccessibleElement {
   public:
    Element(FakeAccessibility* owner, FakeNode node) : owner_(owner), node_(std::move(node)) {}
    bool is_edit() override {
      std::lock_guard l(owner_->mu_);
      ++owner_->examined_;
      return node_.edit;
    }
    std::optional<std::string> value() override { return node_.value; }
    std::vector<std::unique_ptr<AccessibleElement>> children(size_t limit) override {
      std::vector<std::unique_ptr<AccessibleElement>> out;
      for (size_t i = 0; i < node_.children.size() && i < limit; ++i)
        out.push_back(std::make_unique<Element>(owner_, node_.children[i]));
      return out;
    }

   private:
    FakeAccessibility* owner_;
    FakeNode node_;
  };

  mutable std::mutex mu_;
  std::map<WindowHandle, FakeNode> windows_;
  int searches_ = 0;
  int examined_ = 0;
};

class ScopedFakeAccessibility {
 public:
  ScopedFakeAccessibility() { set_accessibility(&a_); }
  ~ScopedFakeAccessibility() { set_accessibility(nullptr); }
  FakeAccessibility* operator->() { return &a_; }

 private:
  FakeAccessibility a_;
};

}  // namespace velm::platform
