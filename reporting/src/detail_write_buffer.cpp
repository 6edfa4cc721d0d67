/*
 * Collects detail rows in an attached in-memory table and moves them to the file in batches. Stage
 * fills the table through a compiled insert; Flush copies it across and empties it in one
 * transaction. All of it runs on the caller's connection, which must outlive the buffer.
 */
#include "detail_write_buffer.h"

#include "quenta/opl/query.h"
#include "tarsk/reporting/report_database.h"

namespace Tarsk::Rpt::detail {

namespace {

constexpr const char kStage[] = "inmem";

const Quenta::opl::table_base& DetailTable() {
  DeclareReportSchemas();
  return Quenta::opl::record_mapping<TaskDetailRecord>::instance();
}

// Runs while insert_ is initialised, the first of the three commands in the class, because move_
// and clear_ name the attached table and cannot compile before it exists.
Quenta::marl::basic_command Attach(Quenta::marl::basic_connection& connection) {
  connection.execute(std::string("attach ':memory:' as ") + kStage + ";");
  connection.execute(DetailTable().create_statement(kStage));
  return Quenta::marl::basic_command(connection, DetailTable().insert_statement(kStage));
}

}  // namespace

DetailWriteBuffer::DetailWriteBuffer(Quenta::marl::basic_connection& connection)
    : connection_(connection),
      insert_(Attach(connection)),
      move_(connection, std::string("insert into ") + DetailTable().table_name() + " select * from " + kStage + "." +
                            DetailTable().table_name() + ";"),
      clear_(connection, std::string("delete from ") + kStage + "." + DetailTable().table_name() + ";") {}

DetailWriteBuffer::~DetailWriteBuffer() {
  // The statements go first: a compiled statement keeps the database attached.
  insert_ = Quenta::marl::basic_command();
  move_ = Quenta::marl::basic_command();
  clear_ = Quenta::marl::basic_command();
  try {
    connection_.execute(std::string("detach ") + kStage + ";");
  } catch (const std::exception&) {
    // The connection goes soon after; so does the attached database.
  }
}

void DetailWriteBuffer::Stage(const TaskDetailRecord& row) {
  // The binder only reads the record's members.
  Quenta::opl::detail::makeup_query<TaskDetailRecord>(const_cast<TaskDetailRecord*>(&row), insert_).bind(false);
  insert_.execute();
  ++staged_;
}

void DetailWriteBuffer::Flush() {
  // Spares the file an empty transaction.
  if (staged_ == 0) return;
  WriteTransaction transaction(connection_);
  move_.execute();
  clear_.execute();
  transaction.Commit();
  // Reset only after the commit, so a failed flush still counts its rows as staged and can be
  // repeated.
  staged_ = 0;
}

}  // namespace Tarsk::Rpt::detail
