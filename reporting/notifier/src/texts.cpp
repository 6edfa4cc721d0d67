/*
 * Supplies the notifier's texts by numeric id. BuiltInTexts returns a lookup function over two
 * tables, the fixed one written out here and one filled from the platform's event texts. Both are
 * built on the first call and shared by every function returned afterwards.
 */
#include <unordered_map>

#include "platform/resources/string_table.h"
#include "tarsk/reporting/notifier/notifier.h"

namespace Tarsk::NOTIFIER {

TextModule BuiltInTexts() {
  // Ids must stay unique here, since a map keeps one entry per key. Texts may repeat: 20207, 20303
  // and 20403 all give "Access denied", one in each group of reasons. Being a function-local
  // static, the table is built once even if several threads make the first call together.
  static const std::unordered_map<std::uint32_t, std::wstring> kTexts = {
      {20000, L"Error"},
      {20002, L"Warning"},
      {20003, L"Information"},
      {20010, L"Threat detected"},
      {20011, L"Anti-virus bases are obsolete"},
      {20012, L"Application settings changed"},
      {20013, L"Application integrity check failed"},
      {20014, L"Application stopped"},
      {20015, L"Application started"},
      {20016, L"Application licence problem"},
      {20017, L"Object not disinfected"},
      {20018, L"Object not quarantined"},
      {20019, L"Object not backed up"},
      {20020, L"Object not deleted"},
      {20021, L"Critical areas scan not performed"},
      {20022, L"Critical areas scan overdue"},
      {20023, L"Full scan not performed"},
      {20024, L"Full scan overdue"},
      {20025, L"Host blocked"},
      {20026, L"Real-time protection state changed"},
      {20027, L"Critical areas scan not performed for a long time"},
      {20028, L"Task internal error"},
      {20029, L"Anti-virus bases are out of date"},
      {20030, L"Restart required to complete the update"},
      {20031, L"Patch available"},
      {20032, L"Maintenance package available"},
      {20201, L"Unknown reason"},
      {20203, L"Disinfection impossible"},
      {20204, L"Object is read-only"},
      {20205, L"Object is locked"},
      {20206, L"Object is in an archive"},
      {20207, L"Access denied"},
      {20208, L"Not enough space"},
      {20209, L"Object too large"},
      {20210, L"Object is packed"},
      {20211, L"Action not allowed by settings"},
      {20212, L"Object is being processed"},
      {20213, L"Internal error"},
      {20214, L"Object not found"},
      {20300, L"Unknown reason"},
      {20301, L"Backup is full"},
      {20302, L"Object too large"},
      {20303, L"Access denied"},
      {20304, L"Object is locked"},
      {20305, L"Not enough space"},
      {20306, L"Object not found"},
      {20307, L"Backup not available"},
      {20308, L"Read error"},
      {20309, L"Write error"},
      {20310, L"Internal error"},
      {20400, L"Unknown reason"},
      {20401, L"Quarantine is full"},
      {20402, L"Object too large"},
      {20403, L"Access denied"},
      {20404, L"Object is locked"},
      {20405, L"Not enough space"},
      {20406, L"Object not found"},
      {20407, L"Quarantine not available"},
      {20408, L"Read error"},
      {20409, L"Write error"},
      {20410, L"Internal error"},
      {20500, L"file"},
      {20501, L"boot sector"},
      {20502, L"process memory"},
      {20503, L"mail message"},
      {20504, L"script"},
      {20505, L"network stream"},
      {21000, L"Anti-virus notification"},
      {21001, L"n/a"},
      {21101, L"HTTP"},
      {21103, L"SMTP"},
      {21104, L"POP3"},
      {21105, L"IMAP"},
      {21200, L"Patch: "},
  };
  // The product's event texts (threat kinds, event names) complete these.
  static const std::unordered_map<std::uint32_t, std::wstring> kEventTexts = [] {
    // emplace does not replace an entry, so of two event texts with the same id the first one
    // stays.
    std::unordered_map<std::uint32_t, std::wstring> texts;
    for (const auto& entry : platform::resources::EventTexts()) texts.emplace(entry.id, entry.text);
    return texts;
  }();
  // Nothing is captured, as both tables are static, so the function stays usable for as long as
  // the program runs normally. It returns a copy of the text.
  return [](std::uint32_t id) {
    // The fixed table is asked first, so its text wins when the event texts hold the same id.
    if (const auto found = kTexts.find(id); found != kTexts.end()) return found->second;
    const auto found = kEventTexts.find(id);
    // An id in neither table gives an empty text, not an error; the caller has to deal with that.
    return found == kEventTexts.end() ? std::wstring() : found->second;
  };
}

}  // namespace Tarsk::NOTIFIER
