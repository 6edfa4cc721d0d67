// The logging configuration every program reads at start: the string value
// "Configuration" of HKEY_LOCAL_MACHINE "SOFTWARE\VelmorLab\HALDE\8.0\Trace".
#pragma once

namespace Tarsk {

// Hands the value to the logging library's configurator (an absent value is
// an empty configuration). False, with nothing changed, when the key cannot
// be opened; a value that cannot be read configures nothing either. Never
// throws.
bool ConfigureTraceFromRegistry();

}  // namespace Tarsk
