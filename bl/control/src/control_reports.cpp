// The task and audit reports: 52-64.
//
// Reads answer a page of rows from a position; a page ends early at
// kMaxPageRows rows or once its rows take kMaxPageBytes on the wire, so a
// client reads on from the position plus the rows it received until the
// count of the condition. A negative position or page size is refused (6). A
// condition that does not parse to its end is refused by the report layer
// (its code, 402 for the task and detail reports) and never read as "every
// row"; any other failure of a read is its report error's code or -1.
#include "control_server_internal.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/events/service_events.h"
#include "tarsk/reporting/report_error.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report.h"

namespace Tarsk::BL::control_detail {

namespace {

// Caps the query as well as the copy: a client that asks for 50000 rows has 10000 looked up. It
// also bounds the ids of one GetTaskReportRowsByIds call and the rows of a settings history.
constexpr std::int32_t kMaxPageRows = 10000;
// Measured on the encoded rows. With rows of 4 KiB each a page is full at 4096 rows, long before
// the row limit.
constexpr std::size_t kMaxPageBytes = 16u * 1024u * 1024u;
// Ids of one answer (8 bytes each on the wire).
constexpr std::size_t kMaxIds = 4u * 1024u * 1024u;

using Tarsk::Rpc::AuditReportRow;
using Tarsk::Rpc::DetailReportRow;
using Tarsk::Rpc::QBFailedObject;
using Tarsk::Rpc::TaskReportRow;
using Tarsk::Rpc::TaskSettingsHistoryRow;

// Text that is no UUID gives a value-initialised id instead of an error, so one odd record does
// not cost the client the whole page. `id` itself is not returned then, as a failed parse may have
// left anything in it.
Uuid ToUuid(const std::wstring& text) {
  Uuid id;
  if (!platform::text::UuidFromString(text, id)) return Uuid{};
  return id;
}

// CopyPage picks among these overloads by the record's type, so a new report needs its own. The
// `id` sent is the record's rowid, the same number that GetTaskReportRowsByIds and
// DeleteTaskReports take back. A field that is not copied here reaches the client with its default
// value and no error.
TaskReportRow ToWire(const Rpt::TaskRecord& r) {
  TaskReportRow w;
  w.id = r.rowid;
  w.ptid = ToUuid(r.ptid);
  w.rtid = ToUuid(r.rtid);
  w.name = r.name;
  w.runAsUser = r.run_as_user;
  w.status = r.status;
  w.completionTime = r.completion_time;
  w.startTime = r.start_time;
  w.state = r.state;
  w.type = r.type;
  w.category = r.category;
  w.severity = r.severity;
  return w;
}

// No run id is copied: the client named the run itself when it asked for the page.
DetailReportRow ToWire(const Rpt::TaskDetailRecord& r) {
  DetailReportRow w;
  w.id = r.rowid;
  w.severity = r.severity;
  w.username = r.username;
  w.hostname = r.hostname;
  w.evttime = r.evttime;
  w.evttype = r.evttype;
  w.objtype = r.objtype;
  w.packtype = r.packtype;
  w.objname = r.objname;
  w.virname = r.virname;
  w.virtype = r.virtype;
  w.virdanger = r.virdanger;
  w.vircertainty = r.vircertainty;
  w.errcode = r.errcode;
  w.reason = r.reason;
  w.execcmd = r.execcmd;
  w.kbid = r.kbid;
  w.subsys = r.subsys;
  w.tm_protocol = r.tm_protocol;
  w.tm_direction = r.tm_direction;
  w.mail_sender = r.mail_sender;
  w.mail_recipients = r.mail_recipients;
  w.mail_server = r.mail_server;
  w.process_name = r.process_name;
  w.pid = r.pid;
  return w;
}

// `severity` and `errcode` are cast to the signed 32-bit integers of the wire; the other fields
// are assigned as they are.
AuditReportRow ToWire(const Rpt::AuditRecord& r) {
  AuditReportRow w;
  w.id = r.rowid;
  w.severity = static_cast<std::int32_t>(r.severity);
  w.username = r.username;
  w.evttime = r.evttime;
  w.evttype = r.evttype;
  w.srctype = r.srctype;
  w.section = r.section;
  w.reason = r.reason;
  w.task_name = r.task_name;
  w.objname = r.objname;
  w.task_state = r.task_state;
  w.task_state_prev = r.task_state_prev;
  w.errcode = static_cast<std::int32_t>(r.errcode);
  w.storage_operation = r.storage_operation;
  w.host = r.host;
  w.block_till = r.block_till;
  w.kbid = r.kbid;
  w.btrace = r.btrace;
  w.wstring = r.wstring;
  return w;
}

TaskSettingsHistoryRow ToWire(const Rpt::HistTaskSettings& r) {
  TaskSettingsHistoryRow w;
  w.id = r.rowid;
  w.rtid = ToUuid(r.rtid);
  w.time = r.time;
  // Copied through iterators, so the two byte containers need not be of the same type.
  w.data.assign(r.data.begin(), r.data.end());
  return w;
}

// Runs a report procedure's work: a report error gives its code, anything
// else -1, each logged at `level`.
template <typename Work>
std::int16_t ReportWork(const char* name, int level, Work&& work) {
  // Handlers are tried in order, so the specific ones must stay ahead of std::exception, which
  // would otherwise take any of them that derives from it and flatten its code to kFailed.
  try {
    return work();
  } catch (const Rpt::ReportError& e) {
    NORVA_LOG(GetServiceLogger(), level, std::string("IRpcBLControl_") + name,
              "failed, error=" << Quenta::ErrorText(e));
    return ProductStatus(e);
  } catch (const rpc::Exception&) {
    // Not a failure of the report: it goes on to the caller of the procedure, neither logged nor
    // turned into a status here.
    throw;
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), level, std::string("IRpcBLControl_") + name,
              "failed, error=" << Quenta::ErrorText(e));
    return kFailed;
  }
}

// The rows of an enumerator as wire rows, within the page's limits.
template <typename Record, typename Wire>
void CopyPage(Rpt::Enumerator<Record>& rows, std::int32_t count, std::vector<Wire>& out) {
  // `count` must not be negative: -1 would pass std::min and become a huge size_t, which lifts the
  // row limit. The handlers that take a count from the client refuse such pages first. `out` must
  // come in empty, since both limits are counted from the start of the page.
  const auto limit = static_cast<std::size_t>(std::min(count, kMaxPageRows));
  // Count() serves only to size the memory, with a negative answer taken as 0 before the cast. The
  // loop goes by IsEof(), so a wrong count costs a reallocation but no rows.
  out.reserve(std::min(limit, static_cast<std::size_t>(std::max(rows.Count(), 0))));
  // Holds the encoding of one row at a time, only to learn its size; the bytes themselves are not
  // sent. It is cleared for each row, or the sizes of earlier rows would be counted again.
  rpc::Bytes scratch;
  std::size_t bytes = 0;
  // A row that ends the page is read but not added, so it opens the next one: a page from position
  // 0 that stops after 37 rows is followed by one from position 37. A limit of 0 reads nothing.
  for (; !rows.IsEof() && out.size() < limit; rows.Next()) {
    Record record;
    rows.Read(record);
    Wire wire = ToWire(record);
    scratch.clear();
    rpc::Writer writer(scratch);
    rpc::Encode(writer, wire);
    // At least one row, however large, so that a client always gets on.
    if (!out.empty() && bytes + scratch.size() > kMaxPageBytes) break;
    // Added only once the row is sure to go in. With 16,000,000 bytes taken, a row of 1,000,000
    // would pass 16,777,216 and stays out. A first row of 20 MiB is taken, and the row after it
    // then ends the page.
    bytes += scratch.size();
    out.push_back(std::move(wire));
  }
}

}  // namespace

// Registers the handlers of all report procedures on `impl`. They run long after this function has
// returned, so they capture the helper lambdas below by value; a capture by reference would
// dangle. The helpers hold `this`, so the server must outlive the handlers.
void ControlServer::ServeReports(Impl& impl) {
  // A procedure that reads reports: the check of all of `mask`, then `work`
  // on the current report manager, registered and guarded (failures logged
  // at `level`).
  auto read = [this](const char* name, std::uint32_t mask, int level, auto work) -> std::int16_t {
    // The rights are checked before the manager is asked for, and a mask of several rights needs
    // all of them.
    return Checked(AllOf(mask).Registered(), [&]() -> std::int16_t {
      return ReportWork(name, level, [&]() -> std::int16_t {
        // Fetched anew for each call and held until `work` returns, so the manager cannot go away
        // under a running query. `work` gets a reference and must not keep it. No provider and no
        // manager both answer kFailed.
        const std::shared_ptr<Rpt::ReportManager> reports = m_.reports ? m_.reports() : nullptr;
        if (!reports) return kFailed;
        return work(*reports);
      });
    });
  };
  // A page size of 0 is allowed and gives an empty page.
  auto badPage = [](std::int32_t first, std::int32_t count) { return first < 0 || count < 0; };
  // A remote logon the management service tells of, as the event `make`
  // gives. Only the management service tells of them: its account (root),
  // as the kernel names the caller; an address and an account name, not
  // texts of any length.
  auto remoteLogon = [this](const char* name, const std::wstring& source, const std::wstring& account, bool valid,
                            auto make) -> std::int16_t {
    // This path does not go through Checked; the uid alone decides. A missing call or identity is
    // refused like a wrong uid, so code that runs outside a call cannot pass for root.
    const rpc::CallAttributes* call = rpc::CurrentCall();
    if (call == nullptr || call->identity == nullptr || call->identity->uid != 0) {
      NORVA_LOG(GetServiceLogger(), logging::levels::error, std::string("IRpcBLControl_") + name,
                "refused: the caller is not the management service's account");
      return kRightsRefused;
    }
    // Counted in characters, not bytes: 256 pass, 257 are refused. `valid` carries the procedure's
    // own condition on its arguments. All of this comes after the identity test, so other callers
    // learn nothing about their arguments.
    constexpr std::size_t kMaxText = 256;
    if (!valid || source.size() > kMaxText || account.size() > kMaxText) return kFailed;
    if (!m_.postEvent) return kFailed;
    // `make` runs only here, so a refused call builds no event.
    m_.postEvent(make());
    return 0;
  };

  impl.On<Control::GetTaskReportCount>([read](const std::wstring& condition, std::int32_t& count) {
        return read("GetTaskReportCount", AccessRights::kReadReports, logging::levels::error,
                    [&](Rpt::ReportManager& reports) {
                      // Assigned only when the query returns. A refused condition throws, and
                      // ReportWork turns that into the status while `count` stays untouched.
                      count = Rpt::CountTaskRecords(reports.GetTaskReportPath(), condition);
                      return std::int16_t{0};
                    });
      })
      .On<Control::GetTaskReportRows>([read, badPage](const std::wstring& condition, std::int32_t first,
                                                      std::int32_t count, std::vector<TaskReportRow>& out) {
        // Refused before the rights are checked. CopyPage relies on this test, as it casts the
        // count to an unsigned size.
        if (badPage(first, count)) return kMissingArgument;
        return read(
            "GetTaskReportRows", AccessRights::kReadReports, logging::levels::error, [&](Rpt::ReportManager& reports) {
              // The query gets the capped count, so the store is not asked for rows that the page
              // would drop. CopyPage applies the same cap again and adds the limit on bytes.
              const auto rows =
                  Rpt::QueryTaskRecords(reports.GetTaskReportPath(), condition, first, std::min(count, kMaxPageRows));
              CopyPage(*rows, count, out);
              return std::int16_t{0};
            });
      })
      .On<Control::GetTaskReportIds>([read](const std::wstring& condition, std::vector<std::int64_t>& out) {
        return read("GetTaskReportIds", AccessRights::kReadReports, logging::levels::error,
                    [&](Rpt::ReportManager& reports) {
                      Rpt::GetTaskRecordIds(reports.GetTaskReportPath(), condition, out);
                      // More than 4,194,304 ids, 32 MiB on the wire, are dropped as a whole. There
                      // is no position to read on from, so a shortened list would pass for a
                      // complete one.
                      if (out.size() > kMaxIds) {
                        out.clear();
                        CONTROL_LOG(logging::levels::error, "GetTaskReportIds", "failed, error=out of memory");
                        return kNoMemory;
                      }
                      // The type is spelled out because this lambda names no return type: a plain
                      // 0 would be an int and clash with the status returned above.
                      return std::int16_t{0};
                    });
      })
      .On<Control::GetTaskReportRowsByIds>(
          [read](const std::vector<std::int64_t>& ids, std::vector<TaskReportRow>& out) {
            // One look-up per id: as many as one page holds.
            if (ids.size() > static_cast<std::size_t>(kMaxPageRows)) return kMissingArgument;
            return read("GetTaskReportRowsByIds", AccessRights::kReadReports, logging::levels::error,
                        [&](Rpt::ReportManager& reports) {
                          const std::wstring path = reports.GetTaskReportPath();
                          // An id without a record is skipped, so the answer can be shorter than
                          // the request: ids 5, 9 and 12 with 9 gone give the rows 5 and 12.
                          // Clients must match rows by their id, not by their place. An id given
                          // twice gives its row twice.
                          for (const std::int64_t id : ids) {
                            Rpt::TaskRecord record;
                            if (Rpt::GetRecordByRowid(path, id, record)) out.push_back(ToWire(record));
                          }
                          return std::int16_t{0};
                        });
          })
      .On<Control::DeleteTaskReports>([this](const std::vector<std::int64_t>& ids, QBFailedObject& failed) {
        // Does not use `read`, which passes no caller on: the name is needed for the events.
        return Checked(AllOf(AccessRights::kChangeReports).Registered(),
                       [&](const CallerIdentity& caller) -> std::int16_t {
                         const std::wstring user = caller.Name();
                         return ReportWork("DeleteTaskReports", logging::levels::critical, [&]() -> std::int16_t {
                           const std::shared_ptr<Rpt::ReportManager> reports = m_.reports ? m_.reports() : nullptr;
                           if (!reports) return kFailed;
                           const std::wstring path = reports->GetTaskReportPath();
                           // The first report that is in use (its run's controller holds it):
                           // the others are deleted all the same, and the answer says which
                           // one stayed.
                           std::optional<QBFailedObject> inUse;
                           for (const std::int64_t id : ids) {
                             Rpt::TaskRecord row;
                             // Read before the removal, since the name is needed afterwards for
                             // the event or the answer. The result is not tested, because the
                             // removal below finds out itself whether the report exists.
                             Rpt::GetRecordByRowid(path, id, row);
                             try {
                               // A report that is gone already is no failure.
                               if (!Rpt::RemoveTaskReportByRowid(path, id)) continue;
                               // Posted once per report that was really removed; ids that were
                               // already gone have left the loop body by now.
                               if (m_.postEvent)
                                 m_.postEvent(std::make_shared<Events::TaskReportDeletedEvent>(user, row.name));
                             } catch (const Rpt::ReportError& e) {
                               // Any error but a lock ends the loop. `failed` names the report,
                               // ReportWork makes the status from the error, later ids are not
                               // tried and earlier deletions stand. A lock met before is then
                               // found only in the log: with 3 locked, 4 deleted and 5 failing
                               // otherwise, the answer names 5.
                               if (e.Code() != Rpt::report_code::kLocked) {
                                 Rpt::TaskRecord again;
                                 Rpt::GetRecordByRowid(path, id, again);
                                 // Prefers the name as it reads now and falls back on the one read
                                 // before the attempt.
                                 failed = QBFailedObject{id, again.name.empty() ? row.name : again.name};
                                 throw;
                               }
                               CONTROL_LOG(logging::levels::error, "DeleteTaskReports",
                                           "report in use, id=" << id << ", error=" << Quenta::ErrorText(e));
                               // Keeps the first one only. For ids 3, 4 and 5 with 3 and 5 in use,
                               // 4 is deleted and the answer names 3, so `failed` is not a full
                               // list of what stayed.
                               if (!inUse) inUse = QBFailedObject{id, row.name};
                             }
                           }
                           if (!inUse) return 0;
                           // Filled in only after the loop, together with the kLocked status; when
                           // no report was in use, `failed` is left as it came.
                           failed = *inUse;
                           return static_cast<std::int16_t>(Rpt::report_code::kLocked);
                         });
                       });
      })
      .On<Control::GetReportTaskSettingsWithHistory>(
          [read](const Uuid& rtid, RpcBlob& settings, std::vector<TaskSettingsHistoryRow>& history) {
            // Joins the rights of the two procedures that follow: the settings alone need
            // kReadStatus, the history alone kReadSettings.
            return read("GetReportTaskSettingsWithHistory", AccessRights::kReadStatus | AccessRights::kReadSettings,
                        logging::levels::critical, [&](Rpt::ReportManager& reports) -> std::int16_t {
                          const std::wstring path = reports.GetTaskReportPath();
                          const std::wstring run = Quenta::uuid_to_wstring(rtid);
                          std::vector<unsigned char> data;
                          // No stored settings is a success with both outputs left empty, and the
                          // history is not looked up. Settings that are found but hold no bytes
                          // are an error instead: the throw below ends in ReportWork as kFailed.
                          if (!Rpt::GetTaskSettingsData(path, run, data)) return 0;
                          if (data.empty()) throw std::runtime_error("could not get settings as binary");
                          settings.assign(data.begin(), data.end());
                          const auto rows = Rpt::QuerySettingsHistory(path, run);
                          // The client gives neither position nor count here, so the history is a
                          // single page under the same row and byte limits.
                          CopyPage(*rows, kMaxPageRows, history);
                          return 0;
                        });
          })
      .On<Control::GetReportTaskSettings>([read](const Uuid& rtid, RpcBlob& settings) {
        return read("GetReportTaskSettings", AccessRights::kReadStatus, logging::levels::critical,
                    [&](Rpt::ReportManager& reports) -> std::int16_t {
                      std::vector<unsigned char> data;
                      if (!Rpt::GetTaskSettingsData(reports.GetTaskReportPath(), Quenta::uuid_to_wstring(rtid), data))
                        return 0;
                      // False above means that there is nothing to send and answers 0; an empty
                      // record is treated as a failure, so the client can tell the two apart by
                      // the status.
                      if (data.empty()) throw std::runtime_error("could not get settings as binary");
                      settings.assign(data.begin(), data.end());
                      return 0;
                    });
      })
      .On<Control::GetReportTaskSettingsHistory>(
          [read](const Uuid& rtid, std::vector<TaskSettingsHistoryRow>& history) {
            return read("GetReportTaskSettingsHistory", AccessRights::kReadSettings, logging::levels::critical,
                        [&](Rpt::ReportManager& reports) {
                          // Does not look at the run's settings first, unlike the combined
                          // procedure, so it can answer a history even where no settings are
                          // found.
                          const auto rows =
                              Rpt::QuerySettingsHistory(reports.GetTaskReportPath(), Quenta::uuid_to_wstring(rtid));
                          CopyPage(*rows, kMaxPageRows, history);
                          return std::int16_t{0};
                        });
          })
      .On<Control::GetDetailReportCount>([read](const Uuid& rtid, const std::wstring& condition, std::int32_t& count) {
        return read("GetDetailReportCount", AccessRights::kReadReports, logging::levels::error,
                    [&](Rpt::ReportManager& reports) {
                      // The path depends on the run, so the condition and the count apply to the
                      // records of that run alone. The task report, in contrast, has one path for
                      // all runs.
                      count = Rpt::CountDetailRecords(reports.GetReportPath(rtid), condition);
                      return std::int16_t{0};
                    });
      })
      .On<Control::GetDetailReportRows>([read, badPage](const Uuid& rtid, const std::wstring& condition,
                                                        std::int32_t first, std::int32_t count,
                                                        std::vector<DetailReportRow>& out) {
        if (badPage(first, count)) return kMissingArgument;
        return read("GetDetailReportRows", AccessRights::kReadReports, logging::levels::error,
                    [&](Rpt::ReportManager& reports) {
                      // `first` counts within the rows of this run that match the condition, so a
                      // client must keep both the same from page to page.
                      const auto rows = Rpt::QueryDetailRecords(reports.GetReportPath(rtid), condition, first,
                                                                std::min(count, kMaxPageRows));
                      CopyPage(*rows, count, out);
                      return std::int16_t{0};
                    });
      })
      .On<Control::GetAuditReportCount>([read](const std::wstring& condition, std::int32_t& count) {
        return read("GetAuditReportCount", AccessRights::kReadReports, logging::levels::error,
                    [&](Rpt::ReportManager& reports) {
                      count = Rpt::AuditReportController::Count(reports.GetAuditReportPath(), condition);
                      return std::int16_t{0};
                    });
      })
      .On<Control::GetAuditReportRows>([read, badPage](const std::wstring& condition, std::int32_t first,
                                                       std::int32_t count, std::vector<AuditReportRow>& out) {
        if (badPage(first, count)) return kMissingArgument;
        return read("GetAuditReportRows", AccessRights::kReadReports, logging::levels::error,
                    [&](Rpt::ReportManager& reports) {
                      const auto rows = Rpt::AuditReportController::GetRows(reports.GetAuditReportPath(), condition,
                                                                            first, std::min(count, kMaxPageRows));
                      CopyPage(*rows, count, out);
                      return std::int16_t{0};
                    });
      })
      .On<Control::ClearAuditReport>([this](const std::wstring& condition) {
        return Checked(AllOf(AccessRights::kChangeReports).Registered(),
                       [&](const CallerIdentity& caller) -> std::int16_t {
                         const std::wstring user = caller.Name();
                         return ReportWork("ClearAuditReport", logging::levels::critical, [&]() -> std::int16_t {
                           const std::shared_ptr<Rpt::ReportManager> reports = m_.reports ? m_.reports() : nullptr;
                           if (!reports) return kFailed;
                           // Gives no result to test here: a failure shows as an exception, which
                           // also skips the event below. The event therefore follows only a
                           // clearing that went through; it names the user but not the condition.
                           Rpt::AuditReportController::Clear(reports->GetAuditReportPath(), condition);
                           if (m_.postEvent) m_.postEvent(std::make_shared<Events::AuditReportClearedEvent>(user));
                           return 0;
                         });
                       });
      })
      .On<Control::ReportRemoteLogon>(
          [remoteLogon](const std::wstring& source, const std::wstring& account, std::int32_t succeeded) -> std::int16_t {
            // Any value but 0, a negative one too, counts as a successful logon. The events take
            // the account first and the source second, the reverse of this procedure. Both are
            // wide strings, so a swap would compile and go unnoticed. The lambda names its return
            // type because the two branches make different event types.
            return remoteLogon("ReportRemoteLogon", source, account, true, [&]() -> std::shared_ptr<Events::Event> {
              if (succeeded != 0) return std::make_shared<Events::RemoteLogonEvent>(account, source);
              return std::make_shared<Events::RemoteLogonFailedEvent>(account, source);
            });
          })
      .On<Control::ReportRemoteLogonFailures>(
          [remoteLogon](const std::wstring& source, const std::wstring& account, std::int32_t count) -> std::int16_t {
            // A count of 0 or less gives kFailed and no event, though a caller that is not root is
            // still refused for its rights first. Several failures make one event: a count of 12
            // posts a single event that carries 12.
            return remoteLogon("ReportRemoteLogonFailures", source, account, count > 0, [&]() -> std::shared_ptr<Events::Event> {
              return std::make_shared<Events::RemoteLogonFailuresEvent>(account, source, count);
            });
          });
}

}  // namespace Tarsk::BL::control_detail
