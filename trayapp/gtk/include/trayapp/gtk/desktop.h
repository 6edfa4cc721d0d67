// What the tray starts on the desktop: links through xdg-open, and the
// management console. Programs are started without a shell, each argument
// passed as it is.
#pragma once

#include <filesystem>
#include <string>

namespace Tarsk::TRAYAPP {

// The folder of the running program.
std::filesystem::path ProgramFolder();

// Opens `target` (an address or a file) with the desktop's handler,
// "xdg-open" looked up in PATH; false when it could not be started.
bool OpenWithDesktop(const std::string& target);

// The management console: the program "norvaconsole" beside the tray.
std::filesystem::path ConsoleProgram();
bool ConsoleInstalled();
// Starts the console; false (logged) when it could not be started.
bool OpenConsole();

}  // namespace Tarsk::TRAYAPP
