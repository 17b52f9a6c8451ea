// The address-bar domain read through the accessibility bus (AT-SPI) from a
// small GTK window under a private Xvfb and a private session bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include "support/xvfb.h"
#include "url_capture/browser_domain.h"

namespace velm {
namespace {

// A child process whose standard output the test reads line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      close(fds[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The next line of output, or none after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs first in a single-process run: libatspi is set up at most once per process.
TEST(AddressBarAtspi, WithoutAnAccessibilityBusTheAnswerIsNone) {
  testing::ScopedEnv no_a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
  {
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(url_capture::read_browser_domain(12345), std::nullopt);
  }
  // A named bus that is not there: libatspi's set-up fails, is undone, and the
  // process carries on.
  testing::ScopedEnv dead_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velm-bus");
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(url_capture::read_browser_domain(12345), std::nullopt);
  EXPECT_EQ(url_capture::read_browser_domain(12345), std::nullopt);
}

TEST(AddressBarAtspi, ReadsTheDomainOfAGtkWindowsAddressField) {
  std::string why;
  auto x = testing::XvfbServer::start("1024x768x24", &why);
  if (!x) GTEST_SKIP() << "Xvfb cannot start here: " << why;
  testing::ScopedEnv display("DISPLAY", x->display());
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  Child bus({"dbus-daemon", "--session", "--nofork", "--print-address"});
  auto address = bus.read_line(std::chrono::seconds(10));
  if (!address || address->empty()) GTEST_SKIP() << "no session bus could be started";
  testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", *address);
  testing::ScopedEnv no_a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
  testing::ScopedEnv bridge("NO_AT_BRIDGE", std::nullopt);

  const char* src = std::getenv("VELM_SOURCE_DIR");
  std::string script = src ? std::string(src) + "/tests/integration/data/address_bar_app.py"
                           : (std::filesystem::path(__FILE__).parent_path() / "data/address_bar_app.py").string();
  Child app({"/usr/bin/python3", script, "https://User@Docs.Example.ORG:8443/a?b#c"});
  auto line = app.read_line(std::chrono::seconds(20));
  if (!line || line->rfind("XID ", 0) != 0)
    GTEST_SKIP() << "the GTK test window did not start (python3-gi and gir1.2-gtk-3.0 needed)";
  platform::WindowHandle xid = std::stoull(line->substr(4));

  // The application registers on the bus shortly after its window appears.
  std::optional<std::string> domain;
  for (int i = 0; i < 50 && !domain; ++i) {
    domain = url_capture::read_browser_domain(xid);
    if (!domain) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The search field's phrase comes first in the tree and is passed over.
  EXPECT_EQ(domain, "docs.example.org");
  EXPECT_EQ(url_capture::read_browser_domain(xid + 999), std::nullopt);  // no such window
}

}  // namespace
}  // namespace velm
