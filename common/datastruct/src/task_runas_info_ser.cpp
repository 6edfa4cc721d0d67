/*
 * Saves and loads the run-as settings of a task as a 1.0 header and three tagged fields. Load
 * checks the header, reads into a copy and assigns it last.
 */
#include "tarsk/datastruct/task_runas_info.h"
// After the record headers: the list helpers call their Save and Load.
#include "record_io.h"

namespace Tarsk {
namespace {

namespace qs = Quenta::Serialization;
constexpr const char kSource[] = "settings/task_runas_info_ser";

constexpr qs::Tag kEnable{1, L"Enable"};
constexpr qs::Tag kImpersonationLogin{2, L"ImpersonationLogin"};
constexpr qs::Tag kImpersonationPassword{3, L"ImpersonationPassword"};

}  // namespace

void Save(qs::IContainer& c, const TaskRunAsInfo& v) {
  detail::WriteHeader(c, 1, 0);
  c.Write(kEnable, v.Enable);
  c.Write(kImpersonationLogin, v.ImpersonationLogin);
  c.Write(kImpersonationPassword, v.ImpersonationPassword);
}

void Load(const qs::IContainer& c, TaskRunAsInfo& target) {
  detail::ReadHeader(c, 1, kSource, 64, 70);
  // If the password cannot be read, the flag and login already read are dropped with this copy.
  TaskRunAsInfo v = target;
  c.Read(kEnable, v.Enable);
  c.Read(kImpersonationLogin, v.ImpersonationLogin);
  c.Read(kImpersonationPassword, v.ImpersonationPassword);
  target = std::move(v);
}

}  // namespace Tarsk
