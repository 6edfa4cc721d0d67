/*
 * Starts outside programs for the tray without waiting for them: the desktop's opener for a
 * target, and the console beside the running executable. One helper spawns both, logging a failure
 * and returning false.
 */
#include "trayapp/gtk/desktop.h"

#include <glib.h>
#include <unistd.h>

#include <vector>

#include "trayapp/logger.h"

namespace Tarsk::TRAYAPP {

namespace {

bool Spawn(std::vector<std::string> args, const char* where, bool searchPath) {
  std::vector<char*> argv;
  // These pointers lead into args, the function's own copy, which must stay unchanged until the
  // spawn call returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Not reaped by hand: GLib lets the child go when it ends.
  const GSpawnFlags flags = searchPath ? G_SPAWN_SEARCH_PATH : G_SPAWN_DEFAULT;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    NORVA_LOG(GetLogger_trayapp(), 200, where, "cannot start " << args.front() << ": " << error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path, not an exception.
  return ec ? std::filesystem::path() : self.parent_path();
}

bool OpenWithDesktop(const std::string& target) {
  // True means xdg-open started, not that it could open the target.
  return Spawn({"xdg-open", target}, "OpenWithDesktop", true);
}

std::filesystem::path ConsoleProgram() { return ProgramFolder() / "norvaconsole"; }

bool ConsoleInstalled() { return ::access(ConsoleProgram().c_str(), X_OK) == 0; }

bool OpenConsole() {
  // PATH is not searched, so a norvaconsole found only there is not started.
  const bool started = Spawn({ConsoleProgram().string()}, "CTrayWndImpl::openMmcConsole", false);
  if (!started) NORVA_LOG(GetLogger_trayapp(), 200, "CTrayWndImpl::openMmcConsole", "Cant open mmc.");
  return started;
}

}  // namespace Tarsk::TRAYAPP
