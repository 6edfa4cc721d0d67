/*
 * Turns numeric codes, task records, schedules and byte counts into display text taken from a
 * string table. The table is either handed in ready-made or built here from the built-in texts
 * plus a catalogue file, and after construction it is only read. Most methods work in two steps: a
 * code becomes a text id, through Lookup on a small key/id array or by adding an offset, and
 * LoadText then fetches that id and limits its length. ErrorCodeText and SubsystemText answer an
 * unknown code with an empty string, while the type and state methods answer with a fallback text.
 * Callers therefore need to expect both.
 */
#include "shell/localized_names.h"

#include <cmath>
#include <cwchar>
#include <stdexcept>

#include "platform/resources/format.h"
#include "platform/text.h"
#include "shell/messages.h"

namespace shell {

using platform::resources::FormatText;
using platform::resources::StringTable;

namespace {

// Counts one place for a terminator, so a text holds at most 1023 characters. It also sizes the
// time buffer in ScheduleText.
constexpr std::size_t kTextLimit = 1024;

// Scans the rows in order and returns the id of the first one whose key matches, so a duplicate
// key further down would have no effect. The arrays need no sorting. When no row matches, the
// caller's own fallback comes back.
template <std::size_t N>
std::uint32_t Lookup(const std::int32_t (&keys)[N][2], std::int32_t key, std::uint32_t other) {
  for (const auto& row : keys) {
    if (row[0] == key) return static_cast<std::uint32_t>(row[1]);
  }
  return other;
}

}  // namespace

LocalizedNames::LocalizedNames(std::shared_ptr<const StringTable> table) : table_(std::move(table)) {
  // Tests the member because the parameter has already been moved from. Rejecting null here lets
  // LoadText dereference table_ without a check.
  if (!table_) throw std::runtime_error("Invalid parameter");
}

LocalizedNames::LocalizedNames(const std::wstring& directory) {
  auto table = std::make_shared<StringTable>(
      std::initializer_list<std::span<const platform::resources::Entry>>{platform::resources::NameTexts(),
                                                                         platform::resources::EventTexts()});
  std::string folder = platform::text::ToUtf8(directory);
  // An empty directory gets no slash, which would turn the name into a path at the root; the
  // catalogue is then looked up relative to the current directory.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  platform::resources::CatalogueResult read = table->LoadCatalogue(folder + "listloc.cat");
  // The second name is tried only when the first file does not exist. A file that was found but
  // had problems is kept, and its problems are logged below.
  if (!read.found) read = table->LoadCatalogue(folder + "virtlist.cat");
  // Problems in a catalogue do not stop construction; the object goes on with the table as it
  // stands.
  for (const std::string& problem : read.problems)
    NORVA_LOG(ShellLogger(), logging::levels::error, "LocalizedNames::LocalizedNames", problem);
  table_ = std::move(table);
}

std::wstring LocalizedNames::LoadText(std::uint32_t id) const {
  std::wstring text = table_->Text(id);
  if (text.size() >= kTextLimit) text.resize(kTextLimit - 1);
  return text;
}

// Uses only the low 16 bits of the code, read as a signed number: 0x0001032C becomes 812 and gives
// text 2384, and 0x0000FFFF becomes -1 and gives text 2357.
std::wstring LocalizedNames::ErrorCodeText(std::int32_t code) const {
  const auto key = static_cast<std::int16_t>(code & 0xFFFF);
  // Two runs of ten consecutive codes map by offset, 808 to 817 onto 2380 to 2389 and 819 to 828
  // onto 2390 to 2399. Code 818 lies between them, has no row in the table either, and yields an
  // empty string.
  if (key >= 808 && key <= 817) return LoadText(2380u + static_cast<std::uint32_t>(key - 808));
  if (key >= 819 && key <= 828) return LoadText(2390u + static_cast<std::uint32_t>(key - 819));
  static constexpr std::int32_t kNames[][2] = {
      {5, 2364},   {318, 2364}, {8, 2358},   {9, 2359},   {10, 2362},  {11, 2360},  {12, 2375},  {829, 2375},
      {14, 2406},  {21, 2407},  {30, 2355},  {102, 2404}, {103, 2408}, {109, 2361}, {300, 2357}, {-1, 2357},
      {310, 2370}, {317, 2365}, {319, 2373}, {321, 2368}, {322, 2369}, {324, 2366}, {325, 2371}, {326, 2367},
      {327, 2372}, {401, 2356}, {404, 2405}, {405, 2409}, {406, 2410}, {701, 2363}, {801, 2374}, {803, 2376},
      {804, 2377}, {805, 2379}, {806, 2379}, {807, 2378}, {830, 2400}, {832, 2401}, {833, 2402}, {834, 2403}};
  // Zero serves as the "no row" mark, so no row may use 0 as its text id.
  const std::uint32_t id = Lookup(kNames, key, 0);
  return id ? LoadText(id) : std::wstring();
}

std::wstring LocalizedNames::SubsystemText(std::int32_t subsystem) const {
  // Subsystem 1 gives text 2411 and 14 gives 2424. The range check keeps 0 from reaching 2410,
  // which belongs to error code 406.
  return subsystem >= 1 && subsystem <= 14 ? LoadText(2410u + static_cast<std::uint32_t>(subsystem)) : std::wstring();
}

std::wstring LocalizedNames::TaskStateText(std::int32_t state) const {
  static constexpr std::int32_t kStates[][2] = {{1, 137}, {2, 137}, {3, 138},  {4, 139},  {5, 140},  {6, 141},
                                                {7, 142}, {8, 143}, {9, 146},  {10, 147}, {11, 144}, {12, 145}};
  return LoadText(Lookup(kStates, state, 475));
}

// Builds the state text and, where a figure makes sense, appends the percentage, as in " (40%)". A
// nil RuntimeTaskId means the task is not running, and both state and percentage then come from
// the historical record, so the two values are never mixed from different sources.
std::wstring LocalizedNames::TaskStateWithProgress(const Tarsk::TaskInfo& info, std::int32_t* state_out,
                                                   std::int32_t* percent_out) const {
  const bool running = !info.RuntimeInfo.RuntimeTaskId.IsNil();
  std::int32_t state = running ? info.RuntimeInfo.CurrentState : info.HistoricalInfo.LastFinalState;
  std::int32_t percent = running ? info.RuntimeInfo.CompletePercent : info.HistoricalInfo.LastCompletePercent;
  // A completed task reports 100 whatever figure was stored, in the text as well as through
  // percent_out.
  if (state == Tarsk::kTaskStateCompleted) percent = 100;
  std::wstring text = TaskStateText(state);
  const std::int32_t type = info.PersistentInfo.Type;
  const bool real_time = type == 4097 || type == 4098;
  // In these states a percentage outside 1 to 100 is left out: state 5 at 0 shows no figure, state
  // 5 at 40 does. In the other states even 0 is shown.
  const bool no_figure = (state == 0 || state == 2 || state == 5 || state == 12 || state == 13) &&
                         (percent < 1 || percent > 100);
  // Bit 0x4000 is set in types 16385 to 16388. For them states 5 and 11 show no percentage, even a
  // valid one.
  const bool update_stopped = (type & 0x4000) != 0 && (state == 5 || state == 11);
  if (!real_time && !no_figure && !update_stopped) text += L" (" + FormatText(L"%d%%", {std::int64_t{percent}}) + L")";
  // Both pointers may be null. The percentage is handed out even when the text leaves it out.
  if (state_out) *state_out = state;
  if (percent_out) *percent_out = percent;
  return text;
}

std::wstring LocalizedNames::TaskTypeText(std::int32_t type) const {
  static constexpr std::int32_t kTypes[][2] = {{4097, 466},  {4098, 467},  {8193, 468},  {8194, 469}, {8195, 470},
                                               {16385, 471}, {16386, 472}, {16387, 473}, {16388, 474}};
  return LoadText(Lookup(kTypes, type, 133));
}

std::wstring LocalizedNames::EventTypeText(std::int32_t type) const {
  static constexpr std::int32_t kTypes[][2] = {
      {4098, 2054}, {4099, 2055}, {4101, 2166}, {4102, 2167}, {4105, 2070}, {4107, 2071}, {4108, 2065},
      {4109, 2233}, {4110, 2058}, {4111, 2057}, {4114, 2069}, {4115, 2025}, {4117, 2059}, {4118, 2171},
      {4119, 2280}, {4127, 2199}, {4128, 2200}, {4129, 2047}, {4130, 2049}, {4131, 2052}, {4132, 2051},
      {4133, 2048}, {4134, 2050}, {4135, 2046}, {4136, 2053}, {4137, 2066}, {4138, 2067}, {4139, 2044},
      {4140, 2043}, {4141, 2041}, {4142, 2042}, {4143, 2040}, {4144, 2045}, {4145, 2278}, {4146, 2279},
      {4160, 2182}, {4161, 2184}, {4162, 2183}, {4163, 2212}, {4164, 2213}, {4176, 2060}, {4177, 2061},
      {4178, 2211}, {4179, 2215}, {4180, 2062}, {4181, 2063}, {4208, 2354}, {4864, 2339}, {4865, 2340},
      {4866, 2336}, {4867, 2194}, {8194, 2173}, {8195, 2012}, {8196, 2009}, {8197, 2008}, {8199, 2003},
      {8200, 2006}, {8201, 2004}, {8202, 2007}, {8203, 2013}, {8204, 2010}, {8205, 2002}, {8206, 2005},
      {8209, 2169}, {8210, 2344}, {8211, 2168}, {8213, 2016}, {8214, 2017}, {8216, 2018}, {8217, 2019},
      {8219, 2318}, {8220, 2319}, {8221, 2320}, {8222, 2321}, {8224, 2193}, {8225, 2027}, {8226, 2028},
      {8227, 2029}, {8228, 2030}, {8229, 2031}, {8230, 2032}, {8231, 2033}, {8232, 2034}, {8233, 2035},
      {8234, 2038}, {8235, 2039}, {8236, 2195}, {8237, 2037}, {8238, 2036}, {8239, 2056}, {8240, 2238},
      {8241, 2239}, {8243, 2299}, {8244, 2297}, {8245, 2317}, {8448, 2235}};
  // Codes from -33 to -10 have their own table, which has a row for each of them, so this range
  // never ends in the fallback text. Type -15, for example, gives text 329.
  if (type >= -33 && type <= -10) return NegativeCodeText(type);
  return LoadText(Lookup(kTypes, type, 2072));
}

std::wstring LocalizedNames::NegativeCodeText(std::int32_t code) const {
  static constexpr std::int32_t kCodes[][2] = {
      {-10, 163},  {-11, 164},  {-12, 165},  {-13, 166},  {-14, 167},  {-15, 329},  {-16, 2282}, {-17, 2283},
      {-18, 2284}, {-19, 2285}, {-20, 2286}, {-21, 2287}, {-22, 2179}, {-23, 2139}, {-24, 2140}, {-25, 2141},
      {-26, 2142}, {-27, 2180}, {-28, 2138}, {-29, 2144}, {-30, 2143}, {-31, 2145}, {-32, 2146}, {-33, 2147}};
  return LoadText(Lookup(kCodes, code, 2072));
}

std::wstring LocalizedNames::KindText(std::int32_t kind) const {
  // Kinds 1 to 7 map onto 2073 to 2079. Kind 0 must stay out of the sum, as it would give 2072,
  // the fallback text of EventTypeText.
  if (kind >= 1 && kind <= 7) return LoadText(2072u + static_cast<std::uint32_t>(kind));
  return LoadText(kind == 8 ? 2202 : 133);
}

std::wstring LocalizedNames::ThreeValueText(std::int32_t value) const {
  // The ids do not follow the order of the values (1 gives 135, 2 gives 134), so an offset cannot
  // replace the chain.
  return LoadText(value == 1 ? 135 : value == 2 ? 134 : value == 3 ? 136 : 133);
}

// Describes an enabled schedule in one phrase; a disabled one or an unknown frequency gives an
// empty string. The count of 1 has its own texts, which take no number.
std::wstring LocalizedNames::ScheduleText(const Tarsk::Settings::TaskSchedule& schedule) const {
  if (!schedule.Enable) return std::wstring();
  // Only the time of day counts: a StartTime of 117000 leaves 30600, which is 8 hours and 30
  // minutes. Leftover seconds are dropped, since tm_sec stays 0.
  const std::uint32_t seconds = schedule.StartTime % 86400;
  std::tm tm{};
  tm.tm_hour = static_cast<int>(seconds / 3600);
  tm.tm_min = static_cast<int>(seconds % 3600 / 60);
  wchar_t time_text[kTextLimit] = {};
  // %X writes the time in the form of the current C locale.
  std::wcsftime(time_text, kTextLimit, L"%X", &tm);
  const std::wstring at = time_text;
  const std::int64_t count = schedule.UnitCount;
  // LoadText has already limited the pattern, but the inserts can make the result longer again, so
  // formatted texts are cut a second time.
  auto bounded = [](std::wstring text) {
    if (text.size() >= kTextLimit) text.resize(kTextLimit - 1);
    return text;
  };
  switch (schedule.Frequency) {
    case 0: return LoadText(476);
    case 4: return LoadText(477);
    case 5: return LoadText(478);
    case 100: return LoadText(479);
    case 1: return count == 1 ? LoadText(480) : bounded(FormatText(LoadText(481), {count}));
    case 2: return count == 1 ? bounded(FormatText(LoadText(482), {at})) : bounded(FormatText(LoadText(483), {count, at}));
    case 3: {
      std::wstring days;
      // The row order sets the order of the output, and bit 1 comes last: a mask of 3 lists text
      // 487's neighbour 486 first and then 492.
      static constexpr std::int32_t kDays[][2] = {{2, 486}, {4, 487}, {8, 488}, {16, 489}, {32, 490}, {64, 491}, {1, 492}};
      for (const auto& day : kDays) {
        if (!(schedule.DaysOfWeek & day[0])) continue;
        if (!days.empty()) days += L", ";
        days += LoadText(static_cast<std::uint32_t>(day[1]));
      }
      return count == 1 ? bounded(FormatText(LoadText(484), {at, days}))
                        : bounded(FormatText(LoadText(485), {count, at, days}));
    }
    default: return std::wstring();
  }
}

// Below 1024 the exact number is shown, with a unit only when it is positive, so 0 and negative
// values stand alone. Larger sizes are divided by the biggest unit that fits.
std::wstring LocalizedNames::SizeText(std::int64_t bytes) const {
  if (bytes < 1024) {
    std::wstring text = std::to_wstring(bytes);
    if (bytes > 0) {
      const std::int64_t last = bytes % 10, last_two = bytes % 100;
      // Picks the plural form used after numbers ending in 2, 3 or 4, except 12 to 14: 22 takes
      // text 192, while 5, 12 and 112 take 175.
      const bool few = last >= 2 && last <= 4 && !(last_two >= 12 && last_two <= 14);
      text += L" " + LoadText(few ? 192 : 175);
    }
    return text;
  }
  struct Unit {
    double divisor;
    // Smallest fraction for which decimals are printed; anything below it is shown as a whole
    // number.
    float step;
    std::uint32_t text;
  };
  // Each limit belongs to the next unit, so exactly 1048576 bytes is counted as 1 with text 177.
  const Unit unit = bytes < 1048576             ? Unit{1024.0, 0.099f, 176}
                    : bytes < 1073741824        ? Unit{1048576.0, 0.0099f, 177}
                    : bytes < (1LL << 40)       ? Unit{1073741824.0, 0.0099f, 178}
                                                : Unit{1099511627776.0, 0.0099f, 179};
  const double value = static_cast<double>(bytes) / unit.divisor;
  const float fraction = static_cast<float>(value - std::floor(value));
  // 1536 bytes is 1.5 and prints as "1.5"; 1100 bytes is about 1.07, below the step of 0.099, and
  // prints as "1". Rounding can reach the next unit's size without switching to it: 1048575 bytes
  // prints as "1024.0" with text 176.
  const wchar_t* format = fraction >= unit.step ? (unit.text == 176 ? L"%.1f" : L"%.2f") : L"%.0f";
  std::wstring number = FormatText(format, {value});
  if (number.size() > 100) number.resize(100);
  return number + L" " + LoadText(unit.text);
}

}  // namespace shell
