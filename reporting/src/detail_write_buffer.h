// The staging table of a run's detail rows: an in-memory database attached
// to the detail file's connection under the name "inmem", holding a copy of
// the detail schema. A row costs one compiled insert into memory; a flush
// moves every staged row into the file in one transaction.
#pragma once

#include <cstddef>

#include "quenta/marl/marl.h"
#include "quenta/opl/report_schemas.h"

namespace Tarsk::Rpt::detail {

class DetailWriteBuffer {
 public:
  // Attaches "inmem", creates its tables and compiles the statements.
  explicit DetailWriteBuffer(Quenta::marl::basic_connection& connection);
  // Detaches "inmem" (errors swallowed); rows still staged are dropped, so
  // the owner flushes first.
  ~DetailWriteBuffer();
  DetailWriteBuffer(const DetailWriteBuffer&) = delete;
  DetailWriteBuffer& operator=(const DetailWriteBuffer&) = delete;

  void Stage(const TaskDetailRecord& row);
  // Moves the staged rows into the file and clears them, in one transaction;
  // on failure the transaction is rolled back and the rows stay staged.
  void Flush();
  std::size_t Staged() const { return staged_; }

 private:
  Quenta::marl::basic_connection& connection_;
  Quenta::marl::basic_command insert_;
  Quenta::marl::basic_command move_;
  Quenta::marl::basic_command clear_;
  std::size_t staged_ = 0;
};

}  // namespace Tarsk::Rpt::detail
