// Display names of product codes: task states and types, event types of the
// service, statistics codes, schedules and size units. The names of task
// events are the event texts themselves (EventTexts), which complete this table.
#include "platform/resources/string_table.h"

namespace platform::resources {
namespace {

// clang-format off
constexpr Entry kNameTexts[] = {
    // Three-valued settings.
    {134, L"No"},
    {135, L"Yes"},
    {136, L"Partly"},

    // Task states.
    {137, L"Starting"},
    {138, L"Running"},
    {139, L"Stopping"},
    {140, L"Stopped"},
    {141, L"Pausing"},
    {142, L"Paused"},
    {143, L"Resuming"},
    {144, L"Failed"},
    {145, L"Completed"},
    {146, L"Reloading"},
    {147, L"Recovering"},
    {475, L"Not started"},

    // Statistics codes.
    {163, L"Deleted objects"},
    {164, L"Password protected objects"},
    {165, L"Encrypted objects"},
    {166, L"Corrupted objects"},
    {167, L"Processed objects"},
    {329, L"Disinfected objects"},
    {2282, L"Quarantined objects"},
    {2283, L"Backed up objects"},
    {2284, L"Not disinfected objects"},
    {2285, L"Not quarantined objects"},
    {2286, L"Not deleted objects"},
    {2287, L"Not backed up objects"},
    {2179, L"Processing errors"},
    {2139, L"Detected threats"},
    {2140, L"Infected objects"},
    {2141, L"Suspicious objects"},
    {2142, L"Not processed objects"},
    {2180, L"Blocked scripts"},
    {2138, L"Scanned objects"},
    {2144, L"Downloaded bytes"},
    {2143, L"Processed resources"},
    {2145, L"Detected phishing resources"},
    {2146, L"Blocked traffic threats"},
    {2147, L"Objects per second"},

    // Size units.
    {175, L"bytes"},
    {176, L"KB"},
    {177, L"MB"},
    {178, L"GB"},
    {179, L"TB"},
    {192, L"bytes"},

    // Task types.
    {466, L"Real-time file protection"},
    {467, L"Script checking"},
    {468, L"On-demand scan"},
    {469, L"Quarantine scan"},
    {470, L"Application integrity check"},
    {471, L"Anti-virus bases update"},
    {472, L"Application modules update"},
    {473, L"Updates distribution"},
    {474, L"Anti-virus bases rollback"},

    // Schedules.
    {476, L"Once"},
    {477, L"At application start"},
    {478, L"After every anti-virus bases update"},
    {479, L"By the administration server"},
    {480, L"Every hour"},
    {481, L"Every %d hours"},
    {482, L"Every day at %ls"},
    {483, L"Every %d days at %ls"},
    {484, L"Every week at %ls on %ls"},
    {485, L"Every %d weeks at %ls on %ls"},
    {486, L"Monday"},
    {487, L"Tuesday"},
    {488, L"Wednesday"},
    {489, L"Thursday"},
    {490, L"Friday"},
    {491, L"Saturday"},
    {492, L"Sunday"},

    // Event types of the service.
    {2025, L"Internal error"},
    {2029, L"Patch available"},
    {2040, L"Backup storage is full"},
    {2041, L"Backup copy deleted"},
    {2042, L"Backup copy not deleted"},
    {2043, L"Backup copy not restored"},
    {2044, L"Backup copy restored"},
    {2045, L"Backup storage is close to its size limit"},
    {2046, L"Quarantine is full"},
    {2047, L"Object added to quarantine"},
    {2048, L"Object deleted from quarantine"},
    {2049, L"Object not added to quarantine"},
    {2050, L"Object not deleted from quarantine"},
    {2051, L"Object not restored from quarantine"},
    {2052, L"Object restored from quarantine"},
    {2053, L"Quarantine is close to its size limit"},
    {2054, L"Application settings changed"},
    {2055, L"Application settings not changed"},
    {2057, L"Anti-virus bases are out of date"},
    {2058, L"Anti-virus bases are obsolete"},
    {2059, L"Application integrity check failed"},
    {2060, L"Policy activated"},
    {2061, L"Policy not activated"},
    {2062, L"Policy changed"},
    {2063, L"Policy not changed"},
    {2065, L"Real-time protection is off"},
    {2066, L"Quarantine cleared"},
    {2067, L"Quarantine not cleared"},
    {2069, L"License problem"},
    {2070, L"A full scan has not run for a long time"},
    {2071, L"Real-time protection level changed"},
    {2166, L"Application started"},
    {2167, L"Application stopped"},
    {2168, L"Archive detected"},
    {2169, L"Packed object detected"},
    {2171, L"Audit report cleared"},
    {2173, L"Threat detected"},
    {2182, L"Host blocked"},
    {2183, L"Host unblocked"},
    {2184, L"Host not blocked"},
    {2194, L"Critical areas scan completed"},
    {2199, L"Backup storage error"},
    {2200, L"Quarantine error"},
    {2211, L"Policy deactivated"},
    {2212, L"Command run on blocking a host"},
    {2213, L"Command not run on blocking a host"},
    {2215, L"Policy not deactivated"},
    {2233, L"Application settings are missing or corrupted"},
    {2238, L"Critical patch available"},
    {2278, L"Backup storage cleared"},
    {2279, L"Backup storage not cleared"},
    {2280, L"Task report deleted"},
    {2336, L"The critical areas have not been scanned for a long time"},
    {2339, L"Reports folder changed"},
    {2340, L"Reports folder not changed"},
    {2354, L"Notification not delivered"},
};
// clang-format on

}  // namespace

// The span points to an array with static storage, so it stays valid for the whole run. The ids
// are not in ascending order, so a search must not assume that. Many of them also occur in
// ShellTexts with another meaning: 137 is "Starting" here and "%ls: task is already running."
// there, so a StringTable built from both keeps whichever table comes first. Some texts are
// templates; 485 takes an integer and then two texts. FormatText has no positional directives, so
// a translation must keep that order.
std::span<const Entry> NameTexts() { return kNameTexts; }

}  // namespace platform::resources
