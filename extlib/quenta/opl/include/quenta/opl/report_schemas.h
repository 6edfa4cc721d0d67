// Row records and schemas of the task and audit report databases.
//
// Member order is record order; the column order is the declaration order
// in the schema (see report_schemas.cpp), which is the order of every SQL
// column list.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "quenta/opl/schema.h"

namespace Tarsk::Rpt {

struct AuditRecord {
  std::int64_t rowid = -1;
  Quenta::opl::int_t severity = 0;
  std::wstring username;
  std::wstring host;
  std::int64_t block_till = 0;
  std::int64_t evttime = static_cast<std::int64_t>(std::time(nullptr));
  std::int32_t evttype = 0;
  std::int32_t srctype = 0;
  std::int32_t section = 0;
  std::int32_t reason = 0;
  std::wstring task_name;
  std::wstring objname;
  std::int32_t task_state = 0;
  std::int32_t task_state_prev = 0;
  std::uint32_t errcode = 0;
  std::int32_t storage_operation = 0;
  std::string kbid;
  std::string btrace;
  std::wstring wstring;
};

struct TaskRecord {
  std::int64_t rowid = -1;
  std::int32_t status = 6;
  std::int64_t start_time = -1;
  std::int64_t completion_time = -1;
  std::wstring ptid;
  std::wstring rtid;
  std::wstring name;
  std::int32_t state = 1;
  std::int32_t type = 0;
  std::int32_t category = 0;
  std::wstring run_as_user;
  std::int32_t severity = 0;
};

struct TaskStatistics {
  std::int64_t rowid = -1;
  std::wstring rtid;
  std::vector<unsigned char> data;
};

struct TaskSettings {
  std::int64_t rowid = -1;
  std::wstring rtid;
  std::vector<unsigned char> data;
};

struct HistTaskSettings {
  std::int64_t rowid = -1;
  std::wstring rtid;
  std::int64_t time = 0;
  std::vector<unsigned char> data;
};

struct TaskDetailRecord {
  std::int64_t rowid = -1;
  std::int32_t severity = 0;
  std::wstring username;
  std::wstring hostname;
  std::int64_t evttime = -1;
  std::int32_t evttype = 0;
  std::int32_t objtype = 0;
  std::wstring packtype;
  std::wstring objname;
  std::wstring virname;
  std::int32_t virtype = 0;
  std::int32_t virdanger = 0;
  std::int32_t vircertainty = 0;
  std::int32_t errcode = 0;
  std::int32_t reason = 0;
  std::wstring execcmd;
  std::int32_t subsys = 0;
  std::wstring kbid;
  std::int32_t tm_protocol = 0;
  std::int32_t tm_direction = 0;
  std::wstring mail_sender;
  std::wstring mail_recipients;
  std::wstring mail_server;
  std::wstring process_name;
  std::int32_t pid = 0;
};

// "audit.rpt": table "report" of AuditRecord.
struct AuditReportSchema {
  static void declare(Quenta::opl::schema<AuditReportSchema>& s);
};

// "tasks.rpt": tables "report", "statistics", "settings", "hsettings".
struct TaskReportSchema {
  static void declare(Quenta::opl::schema<TaskReportSchema>& s);
};

// The per-task detail report: table "report" of TaskDetailRecord.
struct TaskDetailReportShema {
  static void declare(Quenta::opl::schema<TaskDetailReportShema>& s);
};

}  // namespace Tarsk::Rpt
