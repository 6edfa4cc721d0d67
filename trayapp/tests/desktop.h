// A desktop for the tray's tests: Xvfb on a display it picks itself, with a
// system tray (trayer) at its top right, and the X tools that look at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/files.h"

namespace traytest {

using platform::testing::CommandOutput;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  std::string Crop() const {
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
  }
};

class Desktop {
 public:
  // Starts the X server; with `tray` also the system tray.
  explicit Desktop(bool tray) {
    server_ = std::make_unique<platform::testing::ChildProcess>(
        "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "640x480x24",
                                                  "-nolisten", "tcp", "-noreset"});
    const std::string number = server_->Line();
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no StatusNotifier host: the X tray
    if (tray) {
      tray_ = std::make_unique<platform::testing::ChildProcess>(
          "/usr/bin/trayer", std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype",
                                                      "pixel", "--width", "120", "--heighttype", "pixel", "--height",
                                                      "32", "--transparent", "false", "--tint", "0xffffff"});
    }
  }
  ~Desktop() {
    tray_.reset();
    server_.reset();
  }
  bool Running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // The output of an X tool, which gets 20 seconds: one that waits on the
  // server for ever (xwininfo given a word that is no window id does) must
  // not hold the test.
  static std::string Tool(const std::string& command) { return CommandOutput("timeout -s KILL 20 " + command); }

  // The visible windows of the WM_CLASS `name` and their places.
  std::vector<Rect> Windows(const std::string& name) const {
    std::vector<Rect> found;
    std::istringstream ids(Tool("xdotool search --onlyvisible --classname '" + name + "'"));
    for (std::string id; ids >> id;) {
      // A window that goes while xdotool looks at it (a tooltip that hides)
      // gives an X error on the same output: only numbers are window ids.
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      std::istringstream geometry(Tool("xwininfo -id " + id));
      Rect r;
      for (std::string line; std::getline(geometry, line);) {
        std::sscanf(line.c_str(), "  Absolute upper-left X: %d", &r.x);
        std::sscanf(line.c_str(), "  Absolute upper-left Y: %d", &r.y);
        std::sscanf(line.c_str(), "  Width: %d", &r.width);
        std::sscanf(line.c_str(), "  Height: %d", &r.height);
      }
      if (r.width > 1 && r.height > 1) found.push_back(r);
    }
    return found;
  }

  // The ids of the windows of the WM_CLASS `name` that a system tray may
  // dock (they carry XEmbed information), docked or not, mapped or not.
  std::vector<std::string> Dockable(const std::string& name) const {
    std::vector<std::string> found;
    std::istringstream ids(Tool("xdotool search --classname '" + name + "'"));
    for (std::string id; ids >> id;) {
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      if (Tool("xprop -id " + id + " _XEMBED_INFO").find("_XEMBED_INFO(") != std::string::npos) found.push_back(id);
    }
    return found;
  }

  // Saves the screen's `area` into `file`; its mean red, green and blue (0..1).
  std::vector<double> Shot(const Rect& area, const std::string& file) const {
    Tool("import -window root -crop " + area.Crop() + " +repage '" + file + "'");
    std::istringstream mean(Tool("convert '" + file + "' -format '%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]' info:"));
    std::vector<double> rgb(3, -1);
    mean >> rgb[0] >> rgb[1] >> rgb[2];
    return rgb;
  }

 private:
  std::unique_ptr<platform::testing::ChildProcess> server_, tray_;
  std::string display_;
};

}  // namespace traytest
