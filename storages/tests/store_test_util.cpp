/*
 * Gives each store test a data folder of its own and a way to look at store files without going
 * through the store. The fixture makes the folder and sets two environment variables to paths in
 * it before a test body runs. The SQL helpers open a new connection for each call, so they see
 * what has reached the file and not what a store object keeps in memory.
 */
#include "store_test_util.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/text.h"
#include "quenta/marl/marl.h"

namespace storages_test {

void DataFolderTest::SetUp() {
  folder_.emplace("storages");
  dir_ = folder_->str();
  data_.emplace("NORVAHALDEAPPDATA", dir_);
  key_.emplace("NORVA_MACHINE_KEY", dir_ + "/conf/machine.key");
}

void DataFolderTest::TearDown() {
  // Reverse order of SetUp: the variables hold paths inside the folder, so they are let go before
  // the folder is.
  key_.reset();
  data_.reset();
  folder_.reset();
}

std::wstring DataFolderTest::Path(const std::string& relative) const {
  return platform::text::FromUtf8(dir_ + "/" + relative);
}

void Exec(const std::wstring& path, const std::string& sql) {
  Quenta::marl::basic_connection c(path, Quenta::marl::sync_off);
  Quenta::marl::basic_command(c, sql).execute();
}

std::int64_t QueryInt(const std::wstring& path, const std::string& sql) {
  Quenta::marl::basic_connection c(path, Quenta::marl::sync_off);
  auto rs = c.execute(sql);
  // Differs from the -1 that the stores use for "no time", so a missing row cannot pass for a
  // stored -1.
  if (rs.eof()) return -1000;
  return rs.fields().at(0).as_int64();
}

std::vector<std::string> QueryTexts(const std::wstring& path, const std::string& sql) {
  Quenta::marl::basic_connection c(path, Quenta::marl::sync_off);
  std::vector<std::string> out;
  for (auto rs = c.execute(sql); !rs.eof(); rs.move_next()) {
    auto col = rs.fields().at(0);
    out.push_back(col.is_null() ? std::string("<null>") : col.as_string());
  }
  return out;
}

std::vector<std::string> Tables(const std::wstring& path) {
  auto t = QueryTexts(path, "select name from sqlite_master where type='table' order by name;");
  return t;
}

int Mode(const std::wstring& path) {
  struct stat st {};
  if (::stat(platform::text::ToUtf8(path).c_str(), &st) != 0) return -1;
  // The mask drops the file type bits, so a directory can be compared with 0700 just as a file
  // with 0600.
  return static_cast<int>(st.st_mode & 0777);
}

bool Exists(const std::wstring& path) { return Mode(path) >= 0; }

void WriteFile(const std::wstring& path, const std::string& bytes) {
  std::ofstream(platform::text::ToUtf8(path), std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const std::wstring& path) {
  std::ifstream in(platform::text::ToUtf8(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace storages_test
