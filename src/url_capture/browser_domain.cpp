// The search is bounded (a browser's accessibility tree can be huge): at most
// kSearchBudget elements, none deeper than one level below kDeepestExpandedLevel.
// Only the capture tick thread uses this, so the cache is thread-local and no
// lock is taken.
#include "url_capture/browser_domain.h"

#include <chrono>
#include <deque>

#include "platform/clock.h"
#include "url_capture/domain_reduce.h"

namespace velm::url_capture {
namespace {

struct CacheEntry {
  std::chrono::nanoseconds stored_at{0};
  platform::WindowHandle window = 0;
  std::optional<std::string> domain;
};

thread_local std::optional<CacheEntry> t_cache;

}  // namespace

std::optional<std::optional<std::string>> cached_browser_domain(platform::WindowHandle window) {
  if (!t_cache || t_cache->window != window) return std::nullopt;
  auto age = platform::clock().monotonic() - t_cache->stored_at;
  if (std::chrono::duration_cast<std::chrono::seconds>(age).count() > 4) return std::nullopt;
  return t_cache->domain;
}

void cache_browser_domain(platform::WindowHandle window, std::optional<std::string> domain) {
  t_cache = CacheEntry{platform::clock().monotonic(), window, std::move(domain)};
}

std::optional<std::string> read_browser_domain(platform::WindowHandle window) {
  auto element = platform::accessibility().window_element(window);
  if (!element) return std::nullopt;
  return find_address_bar_domain(*element);
}

std::optional<std::string> find_address_bar_domain(platform::AccessibleElement& window) {
  struct Queued {
    std::unique_ptr<platform::AccessibleElement> owned;
    platform::AccessibleElement* element;
    uint32_t depth;
  };
  std::deque<Queued> queue;
  queue.push_back({nullptr, &window, 0});
  int budget = kSearchBudget;
  while (!queue.empty()) {
    Queued item = std::move(queue.front());
    queue.pop_front();
    if (budget == 0) return std::nullopt;
    --budget;
    if (item.element->is_edit()) {
      if (auto text = item.element->value())
        if (auto domain = reduce_to_domain(*text)) return domain;
    }
    if (item.depth <= kDeepestExpandedLevel) {
      // Children beyond what the budget can still examine are never looked at.
      size_t room = size_t(budget) > queue.size() ? size_t(budget) - queue.size() : 0;
      if (room == 0) continue;
      for (auto& child : item.element->children(room)) {
        auto* raw = child.get();
        queue.push_back({std::move(child), raw, item.depth + 1});
      }
    }
  }
  return std::nullopt;
}

}  // namespace velm::url_capture
