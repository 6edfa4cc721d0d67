/*
 * Turns a message template into text by replacing names between percent signs with facts from one
 * event. FormatMessageText scans the template once, left to right, and asks its inner value
 * function for each name. That function finds the kind of event by dynamic_cast and maps numeric
 * codes to string-table ids, mostly through the tables and Lookup. An id of 0 means there is no
 * text; the placeholder then shows either nothing or the not-available text.
 */
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/logging.h"
#include "platform/resources/string_table.h"
#include "platform/text.h"
#include "tarsk/events/eventcontext.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/update_events.h"
#include "tarsk/reporting/notifier/notifier.h"

namespace Tarsk::NOTIFIER {

namespace {

logging::logger& Log() {
  static logging::logger log = logging::log_manager::default_manager().get_logger("notifier");
  return log;
}

constexpr std::uint32_t kNotAvailable = 21001;

// Returns the first match, or 0 for a key that is not listed. Callers test for 0 before they ask
// for a text, so no row may use 0 as its text id.
template <std::size_t N>
std::uint32_t Lookup(const std::pair<std::int32_t, std::uint32_t> (&table)[N], std::int32_t key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return 0;
}

// A type missing here makes %EVENT_TYPE% vanish from the message; it does not show the
// not-available text.
constexpr std::pair<std::int32_t, std::uint32_t> kEventTypes[] = {
    {8194, 20010},
    {4111, 20011},
    {4196, 20012},
    {4117, 20013},
    {4102, 20014},
    {4101, 20015},
    {4103, 20016},
    {8202, 20017},
    {8204, 20018},
    {8206, 20019},
    {8200, 20020},
    {4136, 20021},
    {4144, 20022},
    {4135, 20023},
    {4143, 20024},
    {4160, 20025},
    {4197, 20026},
    {4866, 20027},
    {8210, 20028},
    {4110, 20029},
    {8241, 20030},
    {8240, 20031},
    {8227, 20032},
    // Scripts (the event texts' names): blocked, not checked.
    {8219, 2318},
    {8222, 2321}};
// Codes may share a text: 4 and 7 both give 20500. An unlisted code leaves the object name without
// a suffix.
constexpr std::pair<std::int32_t, std::uint32_t> kObjectTypes[] = {{4, 20500}, {7, 20500}, {3, 20501},  {6, 20501},
                                                                   {9, 20502}, {8, 20503}, {12, 20504}, {11, 20505}};
constexpr std::pair<std::int32_t, std::uint32_t> kNotDisinfected[] = {
    {0, 20201}, {2, 20203}, {3, 20204}, {4, 20205},  {5, 20206},  {6, 20207},
    {7, 20208}, {8, 20209}, {9, 20210}, {10, 20211}, {11, 20212}, {12, 20213}};
// Numbered differently from kNotDisinfected: reason 3 is 20203 here but 20204 there, so the tables
// cannot be merged. Reason 1 has no row in either and ends as the not-available text.
constexpr std::pair<std::int32_t, std::uint32_t> kNotDeleted[] = {{0, 20201}, {2, 20211},  {3, 20203}, {4, 20204},
                                                                  {5, 20205}, {6, 20207},  {7, 20208}, {8, 20209},
                                                                  {9, 20212}, {10, 20213}, {11, 20214}};

std::wstring EventTime(std::int64_t time) {
  const std::time_t when = static_cast<std::time_t>(time);
  std::tm local{};
  char text[64] = {};
  if (!localtime_r(&when, &local) || std::strftime(text, sizeof text, "%H:%M:%S %Y-%m-%d", &local) == 0) return {};
  return platform::text::FromUtf8(text);
}

std::wstring HostName() {
  // gethostname gets one byte less than the zeroed buffer holds, so a name that is cut still ends
  // in a NUL.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return platform::text::FromUtf8(name);
}

}  // namespace

// Appends to out and keeps what it already holds, so a caller that wants only the new text passes
// an empty string. A null additional makes %MESSAGE% empty.
void Formatter::FormatMessageText(const Tarsk::Events::Event& event, const std::wstring& source, std::wstring& out,
                                  const std::wstring* additional) const {
  namespace ev = Tarsk::Events;
  NORVA_LOG(Log(), 400, "Formatter::FormatMessageText", "\tsource str \"" << platform::text::ToUtf8(source) << "\"");
  NORVA_LOG(Log(), 400, "Formatter::FormatMessageText",
            "\tadd str " << (additional ? "\"" + platform::text::ToUtf8(*additional) + "\"" : std::string("NULL")));
  const std::wstring na = Text(kNotAvailable);
  auto orNa = [&](const std::wstring& value) { return value.empty() ? na : value; };
  // Returns false only for an unknown name, which makes the loop below keep the placeholder as
  // written. A known name without a value still returns true, with an empty or not-available
  // result.
  auto value = [&](const std::wstring& name, std::wstring& result) -> bool {
    const auto* object = dynamic_cast<const ev::ObjectProcessingEvent*>(&event);
    const auto* threat = dynamic_cast<const ev::ThreatDetectedEvent*>(&event);
    if (name == L"%EVENT_TIME%") {
      result = EventTime(event.GetTime());
    } else if (name == L"%EVENT_SEVERITY%") {
      const std::int32_t severity = event.GetSeverity();
      result = severity == 1 ? Text(20000) : severity == 2 ? Text(20002) : severity == 3 ? Text(20003) : L"";
    } else if (name == L"%EVENT_TYPE%") {
      const std::uint32_t id = Lookup(kEventTypes, event.GetType());
      result = id ? Text(id) : L"";
    } else if (name == L"%FROM_COMPUTER%") {
      result = HostName();
    } else if (name == L"%OBJECT%") {
      if (object) {
        result = object->objectName;
        // The suffix is added only to a name that is not empty; otherwise orNa would see the
        // brackets and never fall back to the not-available text.
        if (const std::uint32_t id = Lookup(kObjectTypes, object->objectType); id && !result.empty()) {
          result += L" (" + Text(id) + L")";
        }
        result = orNa(result);
      } else if (const auto* patch = dynamic_cast<const ev::PatchAvailableFields*>(&event);
                 patch && (event.GetType() == 8227 || event.GetType() == 8240)) {
        result = Text(21200) + patch->patchName;
      } else {
        result = na;
      }
    } else if (name == L"%EVENT_REASON%") {
      std::uint32_t id = 0;
      if (const auto* e = dynamic_cast<const ev::ObjectNotDisinfectedEvent*>(&event)) {
        id = Lookup(kNotDisinfected, e->reason);
      } else if (const auto* d = dynamic_cast<const ev::ObjectNotDeletedEvent*>(&event)) {
        id = Lookup(kNotDeleted, d->reason);
      } else if (const auto* b = dynamic_cast<const ev::ObjectNotBackedUpEvent*>(&event)) {
        // The text ids run parallel to the reasons, so reason 4 gives 20304. Outside 0 to 10 the
        // not-available text is used.
        id = b->reason >= 0 && b->reason <= 10 ? 20300 + b->reason : 0;
      } else if (const auto* q = dynamic_cast<const ev::ObjectNotQuarantinedEvent*>(&event)) {
        id = q->reason >= 0 && q->reason <= 10 ? 20400 + q->reason : 0;
      }
      result = id ? Text(id) : na;
    } else if (name == L"%VIRUS_NAME%") {
      result = threat ? threat->threatName : na;
    } else if (name == L"%VIRUS_TYPE%") {
      const std::uint32_t id = threat ? platform::resources::ThreatKindTextId(threat->threatType) : 0;
      result = id ? Text(id) : na;
    } else if (name == L"%USER_NAME%") {
      result = orNa(event.GetUserName());
    } else if (name == L"%USER_COMPUTER%") {
      result = orNa(event.GetHostName());
    } else if (name == L"%MESSAGE%") {
      result = additional ? *additional : L"";
    } else if (name == L"%TASK_NAME%") {
      const auto* task = dynamic_cast<const ev::TaskEvent*>(&event);
      result = task ? task->taskName : na;
    } else if (name == L"%ERROR_CODE%") {
      std::uint32_t code = 0;
      if (const auto* e = dynamic_cast<const ev::InternalErrorFields*>(&event)) code = e->code;
      if (code != 0) {
        wchar_t text[16];
        // Pads to at least four hex digits: 5 becomes 0x0005, while 0x12345 keeps all five. The
        // longest 32-bit result has 10 characters and fits.
        std::swprintf(text, 16, L"0x%.4X", code);
        result = text;
      } else {
        result = na;
      }
    } else if (name == L"%PROTOCOL%") {
      std::uint32_t id = 0;
      const auto context = event.GetContext();
      if (const auto* web = dynamic_cast<const ev::WebTrafficEventContext*>(context.get())) {
        id = web->protocol == 0 ? 21001 : web->protocol == 1 ? 21101 : web->protocol == 2 ? 21103 : 0;
      } else if (const auto* mail = dynamic_cast<const ev::MailTrafficEventContext*>(context.get())) {
        id = mail->protocol == 0     ? 21001
             : mail->protocol == 257 ? 21103
             : mail->protocol == 258 ? 21104
             : mail->protocol == 259 ? 21105
                                     : 0;
      }
      result = id ? Text(id) : na;
    } else {
      return false;
    }
    return true;
  };

  std::wstring result;
  std::size_t at = 0;
  // With "Found %OBJECT%!" open is 6 and close is 13, so the candidate has 8 characters and at
  // moves to 14, leaving the exclamation mark for the final append. Expanded values go straight to
  // result and are not scanned again, so a percent sign in a file name starts no placeholder.
  while (at < source.size()) {
    const auto open = source.find(L'%', at);
    if (open == std::wstring::npos) break;
    result.append(source, at, open - at);
    const auto close = source.find(L'%', open + 1);
    if (close == std::wstring::npos) {
      // A percent sign without a partner is plain text: at returns to it so that the final append
      // copies it along with the rest.
      at = open;
      break;
    }
    const std::wstring candidate = source.substr(open, close - open + 1);
    std::wstring expanded;
    result += value(candidate, expanded) ? expanded : candidate;
    at = close + 1;
  }
  result.append(source, std::min(at, source.size()), std::wstring::npos);
  NORVA_LOG(Log(), 400, "Formatter::FormatMessageText", "\tdest str \"" << platform::text::ToUtf8(result) << "\"");
  out += result;
}

}  // namespace Tarsk::NOTIFIER
