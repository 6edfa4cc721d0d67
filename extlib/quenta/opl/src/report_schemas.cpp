/*
 * Declares which columns of which SQLite tables hold the members of the report and object records,
 * and stamps new objects with an id and a packed time. The declare functions hand pairs of member
 * and column name to the schema they are given, and the SQL texts are generated from those pairs.
 * Declaration order becomes column order in the generated texts, while values are bound by
 * parameter name. A column name is therefore part of the file format: changing one changes the
 * statements run against existing databases.
 */
#include "quenta/opl/report_schemas.h"

#include <ctime>

#include "platform/text.h"
#include "platform/types.h"
#include "quenta/opl/qb_schema.h"

namespace Tarsk::Rpt {

// No column is declared as a key, so the generated update and delete find a row by its rowid, and
// equal records can be stored side by side.
void AuditReportSchema::declare(Quenta::opl::schema<AuditReportSchema>& s) {
  using R = AuditRecord;
  // The three report schemas here each name a table "report", with different columns. The
  // existence query compares table names only, so databases of these schemas have to be separate
  // files.
  s.declare_table<R>("report")
      .declare_field(&R::severity, "severity")
      .declare_field(&R::username, "username")
      .declare_field(&R::host, "host")
      .declare_field(&R::block_till, "block_till")
      .declare_field(&R::evttime, "evttime")
      .declare_field(&R::evttype, "evttype")
      .declare_field(&R::section, "section")
      .declare_field(&R::srctype, "srctype")
      .declare_field(&R::objname, "objname")
      .declare_field(&R::task_state, "task_state")
      .declare_field(&R::task_name, "task_name")
      .declare_field(&R::task_state_prev, "task_state_prev")
      .declare_field(&R::storage_operation, "storage_operation")
      .declare_field(&R::errcode, "errcode")
      .declare_field(&R::reason, "reason")
      .declare_field(&R::kbid, "kbid")
      .declare_field(&R::btrace, "btrace")
      .declare_field(&R::wstring, "wstring");
}

// Four tables with rtid in common. No foreign key is generated between them, so deleting a row of
// "report" leaves the rows of the same rtid in the other tables.
void TaskReportSchema::declare(Quenta::opl::schema<TaskReportSchema>& s) {
  {
    using R = TaskRecord;
    s.declare_table<R>("report")
        .declare_key(&R::rtid, "rtid")
        .declare_field(&R::ptid, "ptid")
        .declare_field(&R::status, "status")
        .declare_field(&R::start_time, "start_time")
        .declare_field(&R::completion_time, "completion_time")
        .declare_field(&R::name, "name")
        .declare_field(&R::type, "type")
        .declare_field(&R::state, "state")
        .declare_field(&R::category, "category")
        .declare_field(&R::run_as_user, "run_as_user")
        .declare_field(&R::severity, "severity");
  }
  s.declare_table<TaskStatistics>("statistics")
      .declare_key(&TaskStatistics::rtid, "rtid")
      .declare_field(&TaskStatistics::data, "data");
  s.declare_table<TaskSettings>("settings")
      .declare_key(&TaskSettings::rtid, "rtid")
      .declare_field(&TaskSettings::data, "data");
  // Here rtid is a plain field, unlike in the tables above: a primary key would refuse a second
  // row with the same rtid and another time.
  s.declare_table<HistTaskSettings>("hsettings")
      .declare_field(&HistTaskSettings::rtid, "rtid")
      .declare_field(&HistTaskSettings::time, "time")
      .declare_field(&HistTaskSettings::data, "data");
}

void TaskDetailReportShema::declare(Quenta::opl::schema<TaskDetailReportShema>& s) {
  using R = TaskDetailRecord;
  s.declare_table<R>("report")
      .declare_field(&R::severity, "severity")
      .declare_field(&R::username, "username")
      .declare_field(&R::hostname, "hostname")
      .declare_field(&R::evttime, "evttime")
      .declare_field(&R::evttype, "evttype")
      .declare_field(&R::objtype, "objtype")
      .declare_field(&R::packtype, "packtype")
      .declare_field(&R::objname, "objname")
      .declare_field(&R::virname, "virname")
      .declare_field(&R::virtype, "virtype")
      .declare_field(&R::virdanger, "virdanger")
      .declare_field(&R::vircertainty, "vircertainty")
      .declare_field(&R::errcode, "errcode")
      .declare_field(&R::reason, "reason")
      .declare_field(&R::execcmd, "execcmd")
      .declare_field(&R::subsys, "subsys")
      .declare_field(&R::kbid, "kbid")
      .declare_field(&R::tm_protocol, "tm_protocol")
      .declare_field(&R::tm_direction, "tm_direction")
      .declare_field(&R::mail_sender, "mail_sender")
      .declare_field(&R::mail_recipients, "mail_recipients")
      .declare_field(&R::mail_server, "mail_server")
      .declare_field(&R::process_name, "process_name")
      .declare_field(&R::pid, "pid");
}

}  // namespace Tarsk::Rpt

namespace qb {

// Packs the local calendar time into one integer, from the year in the top 16 bits down to the
// seconds in bits 8 to 15, with the lowest byte zero. 2024-03-05 14:07:09 becomes
// 0x07E803050E070900. Since larger units sit higher, packed values compare in calendar order. The
// result depends on the time zone of the process.
std::int64_t pack_local_time(std::int64_t seconds_since_epoch) {
  const std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
  std::tm tm{};
  // localtime_r fails when the year does not fit its int field; zero is then returned, which no
  // converted time gives because its month and day are at least 1.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  // tm_year counts from 1900, and the mask keeps the year inside its 16 bits.
  const auto year = static_cast<std::uint64_t>(tm.tm_year + 1900) & 0xFFFF;
  // tm_mon runs from 0 to 11, so 1 is added to store January as 1.
  const std::uint64_t packed = (year << 48) | (static_cast<std::uint64_t>(tm.tm_mon + 1) << 40) |
                               (static_cast<std::uint64_t>(tm.tm_mday) << 32) |
                               (static_cast<std::uint64_t>(tm.tm_hour) << 24) |
                               (static_cast<std::uint64_t>(tm.tm_min) << 16) |
                               (static_cast<std::uint64_t>(tm.tm_sec) << 8);
  return static_cast<std::int64_t>(packed);
}

// The uuid is the key of the "objects" table, so each new object needs its own before it is
// inserted. It is kept as text with the braces included, and a lookup has to spell it the same
// way.
object::object()
    : uuid(L"{" + platform::text::UuidToWString(platform::Uuid::Create()) + L"}"),
      time(pack_local_time(static_cast<std::int64_t>(std::time(nullptr)))) {}

void schema::declare(Quenta::opl::schema<schema>& s) {
  s.declare_table<object>("objects")
      .declare_key(&object::uuid, "uuid")
      .declare_field(&object::path, "path")
      .declare_field(&object::name, "name")
      .declare_field(&object::virname, "virname")
      .declare_field(&object::virtype, "virtype")
      .declare_field(&object::level, "level")
      .declare_field(&object::time, "time")
      .declare_field(&object::size, "size")
      .declare_field(&object::status, "status")
      .declare_field(&object::sent, "sent")
      .declare_field(&object::user, "user");
  // The uuid is the key here too, so a uuid has at most one row of attributes.
  s.declare_table<attributes>("objattrs")
      .declare_key(&attributes::uuid, "uuid")
      .declare_field(&attributes::attrs, "attrs")
      .declare_field(&attributes::rights, "rights");
}

}  // namespace qb
