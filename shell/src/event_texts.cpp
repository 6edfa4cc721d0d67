#include "shell/event_texts.h"

#include <span>
#include <stdexcept>

#include "platform/resources/format.h"
#include "platform/text.h"
#include "shell/localized_names.h"
#include "shell/messages.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"

namespace shell {

namespace Ev = Tarsk::Events;
using platform::resources::StringTable;
using Tarsk::Rpt::TaskDetailRecord;

namespace {

struct ReasonText {
  std::int32_t reason;
  std::uint32_t text;
};

// An event whose line is its text, the separator and the text of its reason.
struct ReasonTable {
  std::int32_t type;
  std::uint32_t text;
  std::span<const ReasonText> reasons;
  std::uint32_t other;  // the text of a reason without a row
};

constexpr ReasonText kNotProcessed[] = {{1, 2097},  {2, 2098},  {4, 2100},  {5, 2101},  {6, 2102},
                                        {7, 2103},  {8, 2088},  {9, 2084},  {10, 2085}, {11, 2087},
                                        {12, 2089}, {13, 2092}, {14, 2093}, {15, 2094}, {16, 2095},
                                        {17, 2347}, {18, 2348}, {19, 2425}, {20, 2426}, {21, 2427}};
constexpr ReasonText kProcessingError[] = {{1, 2084}, {2, 2085}, {3, 2087}, {4, 2089},  {5, 2092}, {6, 2093},
                                           {7, 2094}, {8, 2095}, {9, 2099}, {10, 2091}, {11, 2090}};
constexpr ReasonText kNotDeleted[] = {{2, 2085}, {3, 2086},  {4, 2087},  {5, 2088},  {6, 2089},  {7, 2090}, {8, 2091},
                                      {9, 2092}, {10, 2093}, {11, 2094}, {12, 2095}, {13, 2335}, {14, 2353}};
constexpr ReasonText kNotDisinfected[] = {{2, 2086},  {3, 2087},  {4, 2088},  {5, 2096},  {6, 2089},
                                          {7, 2090},  {8, 2091},  {9, 2095},  {10, 2085}, {11, 2092},
                                          {12, 2093}, {13, 2335}, {14, 2349}, {15, 2353}};
constexpr ReasonText kNotQuarantined[] = {{1, 2137}, {2, 2123}, {3, 2089}, {4, 2124},  {5, 2125},  {6, 2126},
                                          {7, 2132}, {8, 2085}, {9, 2094}, {10, 2095}, {11, 2335}, {12, 2201}};
constexpr ReasonText kNotBackedUp[] = {{1, 2137}, {2, 2123}, {3, 2089}, {4, 2124},  {5, 2125}, {6, 2126},
                                       {7, 2132}, {8, 2085}, {9, 2094}, {10, 2095}, {11, 2201}};
// The update events. The worker's reasons: source not connected 1 name
// resolution, 2 proxy authentication, 3 source authentication, 4 source
// unreachable (a refused connection), 5 proxy unreachable, 6 to 10 the
// administration server (which this product has not), 11 the proxy's name;
// this product's own: 12 a source folder that does not exist, 13 sources
// that stand for none (the default ones, not set), named by where they are set.
constexpr ReasonText kNotConnected[] = {{1, 2157}, {2, 2149}, {3, 2150},  {4, 2290},  {5, 2291},
                                        {6, 2186}, {7, 2187}, {8, 2188},  {9, 2189},  {10, 2190},
                                        {11, 2337}, {12, 2432}, {13, 2434}};
// File not downloaded: 1 access denied, 2 missing, 3 not the file the
// signed index names, 4 no folder, 5 not written, 6 a damaged index,
// 7 connection closed, 8 timed out.
constexpr ReasonText kNotDownloaded[] = {{1, 2094}, {2, 2085}, {3, 2148}, {4, 2192},
                                         {5, 2191}, {6, 2099}, {7, 2154}, {8, 2152}};
// File not retranslated: 1 access denied, 2 missing, 3 no folder, 4 not written.
constexpr ReasonText kNotRetranslated[] = {{1, 2094}, {2, 2085}, {3, 2192}, {4, 2191}};
// Update error, by the worker's error value: 1 access denied, 2 no source,
// 3 the update key or the settings, 4 a signature or digest that does not
// match, 5 no folder, 6 a file operation, 7 a damaged index, 8 connection
// closed, 9 timed out, 10 proxy authentication, 11 source authentication,
// 12 no source reachable, 13 and 14 the administration server, 15 a file
// missing; this product's own: 18 older than the bases in use, 19 an
// undated index after a dated one, 20 an update key that does not exist.
constexpr ReasonText kUpdateError[] = {{1, 2094},  {2, 2196},  {3, 2197},  {4, 2148},  {5, 2192},  {6, 2191},
                                       {7, 2099},  {8, 2154},  {9, 2152},  {10, 2149}, {11, 2150}, {12, 2157},
                                       {13, 2151}, {14, 2198}, {15, 2085}, {16, 2289}, {17, 2323}, {18, 2428},
                                       {19, 2433}, {20, 2435}};
constexpr ReasonText kRollbackError[] = {{1, 2217}, {2, 2232}};
// Object processed: the action taken; without a row the line is the text alone.
constexpr ReasonText kProcessed[] = {{1, 2105}, {2, 2106}, {3, 2107}, {4, 2104}, {6, 418}};

const ReasonTable kReasonTables[] = {
    {Ev::ObjectNotProcessedEvent::kType, 2009, kNotProcessed, 2083},
    {Ev::ObjectProcessingErrorEvent::kType, 2008, kProcessingError, 2083},
    {Ev::ObjectNotDeletedEvent::kType, 2006, kNotDeleted, 2083},
    {Ev::ObjectNotDisinfectedEvent::kType, 2007, kNotDisinfected, 2083},
    {Ev::ObjectNotQuarantinedEvent::kType, 2010, kNotQuarantined, 2083},
    {Ev::ObjectNotBackedUpEvent::kType, 2005, kNotBackedUp, 2083},
    {Ev::NotConnectedToSourceEvent::kType, 2027, kNotConnected, 2083},
    {Ev::ModuleNotDownloadedEvent::kType, 2031, kNotDownloaded, 2083},
    {Ev::ModuleNotRetranslatedEvent::kType, 2039, kNotRetranslated, 2083},
    {Ev::UpdateErrorEvent::kType, 2195, kUpdateError, 2083},
    {Ev::AVBasesRollbackErrorEvent::kType, 2037, kRollbackError, 133},
};

// Events whose line is one text.
constexpr struct {
  std::int32_t type;
  std::uint32_t text;
} kPlainTexts[] = {
    {Ev::ObjectProcessingEventSimpleImpl<8199, 3>::kType, 2003},
    {Ev::ObjectProcessingEventSimpleImpl<8201, 3>::kType, 2004},
    {Ev::ObjectQuarantinedEvent::kType, 2013},
    {Ev::ObjectBackedUpEvent::kType, 2002},
    {Ev::ObjectProcessingEventSimpleImpl<8213, 3>::kType, 2016},
    {Ev::ScriptBlockedEventImpl<8214, 3>::kType, 2017},
    {Ev::ModuleIntegrityCheckOKEvent::kType, 2018},
    {Ev::ScriptBlockedEventImpl<8219, 2>::kType, 2318},
    {Ev::ObjectProcessingEventSimpleImpl<8220, 3>::kType, 2319},
    {Ev::ObjectProcessingEventSimpleImpl<8221, 3>::kType, 2320},
    {Ev::ObjectProcessingEventSimpleImpl<8222, 3>::kType, 2321},
    {Ev::SourceSelectedEvent::kType, 2193},
    {Ev::NothingToUpdateEvent::kType, 2028},
    {Ev::ModuleDownloadedEvent::kType, 2030},
    {Ev::ModulesAppliedEvent::kType, 2032},
    {Ev::AVBasesIntegrityCheckOKEvent::kType, 2034},
    {Ev::ModuleRetranslatedEvent::kType, 2038},
    {Ev::AVBasesRollbackCompletedEvent::kType, 2036},
    {Ev::AVBasesCorruptedEvent::kType, 2056},
    {Ev::OSRebootRequiredToCompleteUpdateEvent::kType, 2239},
    {Ev::PatchSuccessEvent<8242>::kType, 2298},
    {Ev::PatchSuccessEvent<8244>::kType, 2297},
};

std::uint32_t ReasonTextOf(std::span<const ReasonText> reasons, std::int32_t reason, std::uint32_t other) {
  for (const ReasonText& r : reasons) {
    if (r.reason == reason) return r.text;
  }
  return other;
}

}  // namespace

EventTextLibrary EventTextLibrary::Load(const std::wstring& directory, const std::wstring& file_name,
                                        std::size_t buffer_size) {
  auto table = std::make_shared<StringTable>(
      std::initializer_list<std::span<const platform::resources::Entry>>{platform::resources::EventTexts()});
  std::string path = platform::text::ToUtf8(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += platform::text::ToUtf8(file_name);
  for (const std::string& problem : table->LoadCatalogue(path).problems)
    NORVA_LOG(ShellLogger(), logging::levels::error, "EventTextLibrary::Load", problem);
  return EventTextLibrary(std::move(table), buffer_size);
}

EventTextLibrary::EventTextLibrary(std::shared_ptr<const StringTable> table, std::size_t buffer_size)
    : table_(std::move(table)), buffer_size_(buffer_size == 0 ? 1 : buffer_size) {
  if (!table_) throw std::runtime_error("Invalid parameter");
}

std::wstring EventTextLibrary::Cut(std::wstring text) const {
  if (text.size() >= buffer_size_) text.resize(buffer_size_ - 1);
  return text;
}

std::wstring EventTextLibrary::LoadText(std::uint32_t id) const { return Cut(table_->Text(id)); }

std::wstring EventTextLibrary::FormatText(std::uint32_t id, const std::wstring& insert) const {
  const std::wstring format = LoadText(id);
  return format.empty() ? format : Cut(platform::resources::FormatText(format, {insert}));
}

std::wstring EventTextLibrary::FormatText(std::uint32_t id, std::int64_t insert) const {
  const std::wstring format = LoadText(id);
  return format.empty() ? format : Cut(platform::resources::FormatText(format, {insert}));
}

std::wstring EventTextLibrary::FormatText(std::uint32_t id, const std::wstring& first,
                                          const std::wstring& second) const {
  const std::wstring format = LoadText(id);
  return format.empty() ? format : Cut(platform::resources::FormatText(format, {first, second}));
}

std::wstring EventTextLibrary::WithReason(std::uint32_t text, std::uint32_t reason) const {
  return LoadText(text) + separator_ + FormatText(2109, LoadText(reason));
}

std::wstring EventTextLibrary::InternalError(const TaskDetailRecord& row) const {
  std::wstring line = LoadText(2344);
  if (row.errcode == 209 || row.errcode == 210) {
    line += separator_ + FormatText(2109, LoadText(2331));
  } else {
    const LocalizedNames names(table_);
    line += L". " + FormatText(2178, std::int64_t{row.errcode});
    if (const std::wstring name = names.ErrorCodeText(row.errcode); !name.empty()) line += L" (" + name + L")";
    line += L". " + FormatText(2236, std::int64_t{row.subsys});
    if (const std::wstring name = names.SubsystemText(row.subsys); !name.empty()) line += L" (" + name + L")";
  }
  if (!row.kbid.empty()) line += L". " + FormatText(2237, row.kbid);
  return line;
}

// A failed patch: the installer's outcome for the installer's "fatal error"
// (1603), else the code itself. There is no message table of Windows status
// codes here, so a code is given in decimal.
std::wstring EventTextLibrary::PatchFailure(std::uint32_t text, const TaskDetailRecord& row) const {
  std::wstring line = LoadText(text);
  if (row.errcode == 1603 && row.reason != 0) {
    const std::wstring outcome =
        row.reason >= 900 && row.reason <= 916 ? LoadText(2300u + static_cast<std::uint32_t>(row.reason - 900)) : L"";
    if (!outcome.empty()) line += L". " + FormatText(2109, outcome);
    return line;
  }
  return line + L". " + FormatText(2109, std::to_wstring(static_cast<std::uint32_t>(row.errcode)));
}

std::wstring EventTextLibrary::PatchAvailable(std::uint32_t text, const TaskDetailRecord& row) const {
  const std::wstring patch = row.kbid.empty() ? LoadText(2292) : FormatText(2293, LoadText(2288) + row.kbid);
  return LoadText(text) + L". " + patch;
}

std::wstring EventTextLibrary::Describe(const TaskDetailRecord& row) const {
  const std::int32_t type = row.evttype;
  for (const auto& plain : kPlainTexts) {
    if (plain.type == type) return LoadText(plain.text);
  }
  for (const ReasonTable& table : kReasonTables) {
    if (table.type == type) return WithReason(table.text, ReasonTextOf(table.reasons, row.reason, table.other));
  }
  switch (type) {
    case Ev::ThreatDetectedEvent::kType: {
      const std::uint32_t kind_id = platform::resources::ThreatKindTextId(row.virtype);
      const std::wstring kind = kind_id ? LoadText(kind_id) : std::wstring();
      if (row.vircertainty == 1) return FormatText(2014, kind, row.virname);
      if (row.vircertainty == 2 || row.vircertainty == 3) return FormatText(2015, kind, row.virname);
      return std::wstring();
    }
    case Ev::ObjectProcessedEvent::kType: {
      const std::uint32_t action = ReasonTextOf(kProcessed, row.reason, 0);
      return action ? WithReason(2012, action) : LoadText(2012);
    }
    case Ev::PackedObjectDetectedEventImpl<8209>::kType:
      return FormatText(2001, row.packtype);
    case Ev::PackedObjectDetectedEventImpl<8211>::kType:
      return FormatText(2000, row.packtype);
    case Ev::TaskInternalErrorEvent::kType:
      return InternalError(row);
    case Ev::ModuleIntegrityCheckFailedEvent::kType:
      return row.reason >= 1 && row.reason <= 7 ? WithReason(2019, 2203u + static_cast<std::uint32_t>(row.reason))
                                                : LoadText(2019);
    case Ev::PatchAvailableEvent<8227>::kType:
      return PatchAvailable(2295, row);
    case Ev::PatchAvailableEvent<8240>::kType:
      return PatchAvailable(2296, row);
    case Ev::PatchAvailableEvent<8243>::kType:
      return PatchAvailable(2299, row);
    case Ev::PatchesFailEvent<8231, Ev::PatchesNotAppliedEventData>::kType:
      return PatchFailure(2033, row);
    case Ev::PatchesFailEvent<8245, Ev::PatchesNotRecalledEventData>::kType:
      return PatchFailure(2317, row);
    case Ev::AVBasesIntegrityCheckFailedEvent::kType:
      return LoadText(2035) + L". " + FormatText(2109, std::to_wstring(row.reason));
    case Ev::TaskImpersonationErrorEvent::kType: {
      std::wstring line = LoadText(2235);
      if (!row.username.empty()) line += L". " + FormatText(2234, row.username);
      return line;
    }
    default:
      return LoadText(2072) + platform::resources::FormatText(L" (0x%X)", {std::int64_t{type}});
  }
}

std::wstring EventTextLibrary::Line(const TaskDetailRecord& row) const {
  // Names from outside (objects, threats, packers, users) cannot break the
  // line or make the file invalid text.
  using platform::text::EscapeForLine;
  TaskDetailRecord named = row;
  named.virname = EscapeForLine(row.virname);
  named.packtype = EscapeForLine(row.packtype);
  named.username = EscapeForLine(row.username);
  std::wstring line = row.objname.empty() ? std::wstring() : EscapeForLine(row.objname) + L"\t";
  return line + Describe(named);
}

}  // namespace shell
