// The logging configuration every program reads at start: the string value
// "Configuration" of HKEY_LOCAL_MACHINE "SOFTWARE\VelmorLab\HALDE\8.0\Trace".
#pragma once

#include <string>

namespace Tarsk {

// Turns the service's trace configuration text
//   "logging=off", or
//   "logging=on;layout=basic;sub-system=<filter>;sink=folder(<folder>);level=<name>[;roll=<bytes>]"
// into the logging library's properties text. Returns false, with the reason
// in `error`, for a text that is not a configuration the service writes.
bool TraceConfigurationToProperties(const std::wstring& text, std::string& properties, std::string* error = nullptr);

// Configures the program's logging from the value: the service's form
// (above) through TraceConfigurationToProperties, any other text as the
// logging library's properties (an absent value is an empty configuration).
// False, with nothing changed, when the key cannot be opened or the
// service's form is refused; a value that cannot be read configures nothing
// either. A registry file that cannot be read is said on standard error,
// once a process, with the file and line. Never throws. Every program reads
// its trace settings here.
bool ConfigureTraceFromRegistry();

// Whether the registry file can be read; when it cannot, says so on standard
// error as above (once a process) and the caller reads no trace settings.
// For a program that applies its trace settings in a form of its own.
bool TraceRegistryReadable();

}  // namespace Tarsk
