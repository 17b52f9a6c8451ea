#include "url_capture/browser_domain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fake/fake_address_bar.h"
#include "platform/fake/fake_clock.h"
#include "url_capture/domain_reduce.h"

namespace velm::url_capture {
namespace {

using platform::FakeNode;
using namespace std::chrono_literals;

TEST(DomainReduce, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> domain;
  } cases[] = {
      {"https://user:pw@Sub.A.B:8443/path/x?q=1#frag", "sub.a.b"},
      {"a.b/path", "a.b"},
      {"A.B.", "a.b"},
      {"  example.com  ", "example.com"},
      {"\t\u00a0example.com\u3000", "example.com"},  // Unicode white space at the ends
      {"10.0.0.1:8080", "10.0.0.1"},
      {"x://a.b/?next=y://c.d/e", "c.d"},
      {"a.b#x/y", "a.b"},
      {"a.b?x", "a.b"},
      {"me@mail.example.org", "mail.example.org"},
      {"HTTP://WWW.Example.COM", "www.example.com"},
      {"\u00c4BC.DE", "\u00e4bc.de"},  // Unicode lower case
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"two words", std::nullopt},
      {"example.com\u2003x", std::nullopt},  // em space inside
      {"box:3000", std::nullopt},
      {"about:blank", std::nullopt},
      {"about:config", std::nullopt},
      {"file:///C:/f.txt", std::nullopt},
      {".a", std::nullopt},
      {"localhost", std::nullopt},
      {"how to bake bread", std::nullopt},
      // The host stops at the first ":", so a bracketed IPv6 address leaves "[",
      // which holds no ".".
      {"[::1]:8080", std::nullopt},
      {"http://[2001:db8::1]/x", std::nullopt},
      {"http://[::ffff:10.0.0.1]/", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(reduce_to_domain(c.text), c.domain) << "value: \"" << c.text << "\"";
}

FakeNode edits_at_depth(uint32_t depth, FakeNode leaf) {
  for (uint32_t i = 0; i < depth; ++i) leaf = FakeNode::group({std::move(leaf)});
  return leaf;
}

class AddressBarSearch : public ::testing::Test {
 protected:
  std::optional<std::string> search(platform::WindowHandle w) { return read_browser_domain(w); }
  platform::ScopedFakeAccessibility a11y_;
};

TEST_F(AddressBarSearch, FindsTheFirstFieldThatReducesBreadthFirst) {
  a11y_->set_window(1, FakeNode::group({
                           FakeNode::group({FakeNode::field("deep.example")}),
                           FakeNode::field("search phrase with spaces"),
                           FakeNode{false, "not.an.edit", {}},  // not an edit field: never read
                           FakeNode::field("https://shallow.example/page"),
                       }));
  EXPECT_EQ(search(1), "shallow.example");
  EXPECT_EQ(search(2), std::nullopt);  // unknown window
}

TEST_F(AddressBarSearch, DepthLimit) {
  a11y_->set_window(12, edits_at_depth(12, FakeNode{true, "depth12.example", {FakeNode::field("child.example")}}));
  EXPECT_EQ(search(12), "depth12.example");
  a11y_->set_window(13, edits_at_depth(12, FakeNode{true, "bad", {FakeNode::field("depth13.example")}}));
  EXPECT_EQ(search(13), std::nullopt);
}

TEST_F(AddressBarSearch, BudgetOf400Elements) {
  // The window itself plus 398 plain children: the field is the 400th element.
  std::vector<FakeNode> kids(398);
  kids.push_back(FakeNode::field("last.example"));
  a11y_->set_window(1, FakeNode::group(kids));
  EXPECT_EQ(search(1), "last.example");
  kids.insert(kids.begin(), FakeNode{});
  a11y_->set_window(2, FakeNode::group(kids));
  int before = a11y_->examined();
  EXPECT_EQ(search(2), std::nullopt);
  EXPECT_EQ(a11y_->examined() - before, kSearchBudget);
}

TEST(BrowserDomainCache, LifetimeAndEviction) {
  platform::ScopedFakeClock clock;
  EXPECT_EQ(cached_browser_domain(7), std::nullopt);  // nothing stored yet on this thread
  cache_browser_domain(7, "a.example");
  clock->advance(4900ms);
  auto hit = cached_browser_domain(7);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, "a.example");
  clock->advance(100ms);  // 5.0 s old
  EXPECT_EQ(cached_browser_domain(7), std::nullopt);

  // A remembered absence is a hit too; another window's entry evicts it.
  cache_browser_domain(7, std::nullopt);
  hit = cached_browser_domain(7);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, std::nullopt);
  EXPECT_EQ(cached_browser_domain(8), std::nullopt);
  cache_browser_domain(8, "b.example");
  EXPECT_EQ(cached_browser_domain(7), std::nullopt);

  // Suspended time does not age the entry (monotonic clock), and each thread
  // has its own entry.
  clock->suspend(std::chrono::hours(1));
  EXPECT_TRUE(cached_browser_domain(8).has_value());
  bool other_thread_hit = true;
  std::thread([&] { other_thread_hit = cached_browser_domain(8).has_value(); }).join();
  EXPECT_FALSE(other_thread_hit);
}

TEST(BrowserDomainCache, TheTicksUseSearchesOncePerLifetime) {
  platform::ScopedFakeClock clock;
  platform::ScopedFakeAccessibility a11y;
  a11y->set_window(3, FakeNode::group({FakeNode::field("site.example")}));
  a11y->set_window(4, FakeNode::group({}));
  // What the tick does each second for a browser window.
  auto sample = [](platform::WindowHandle w) {
    if (auto hit = cached_browser_domain(w)) return *hit;
    auto answer = read_browser_domain(w);
    cache_browser_domain(w, answer);
    return answer;
  };
  for (int s = 0; s < 5; ++s, clock->advance(980ms)) EXPECT_EQ(sample(3), "site.example");
  EXPECT_EQ(a11y->searches(), 1);   // 0 .. 3.92 s
  clock->advance(1s);               // 5.9 s after the search
  EXPECT_EQ(sample(3), "site.example");
  EXPECT_EQ(a11y->searches(), 2);
  EXPECT_EQ(sample(4), std::nullopt);  // failure cached like an answer
  EXPECT_EQ(sample(4), std::nullopt);
  EXPECT_EQ(a11y->searches(), 3);
}

}  // namespace
}  // namespace velm::url_capture
