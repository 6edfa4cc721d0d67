// Status, information, statistics and counters.
#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "control_server_internal.h"
#include "platform/crypto.h"
#include "tarsk/qb/qbstorage.h"
#include "tarsk/statistics/task_statistics_holder.h"

namespace Tarsk::BL::control_detail {

namespace {

namespace qs = Quenta::Serialization;

constexpr std::int32_t kGeneralStatistics = 1;
constexpr std::int32_t kQuarantineStatistics = 2;
constexpr std::int32_t kBackupStatistics = 3;
constexpr std::int32_t kHostBlockingStatistics = 4;
using Statistics::IsPerformanceCounter;
constexpr std::uint64_t kWireBytesPerCounter = 24;

const qs::Tag kKeys[] = {{0, L"0"}, {1, L"1"}, {2, L"2"}, {3, L"3"}, {4, L"4"}};

template <typename Write>
RpcBlob SerializeWith(Write&& write) {
  const auto container = tree::CreateContainer();
  write(*container);
  return tree::ToBinary(*container);
}

// The number before the first '.' and the one after it of a kernel release
// ("6.1.0-18-amd64": 6 and 1); 0 where there is none.
void KernelVersion(std::uint32_t& major, std::uint32_t& minor) {
  major = minor = 0;
  struct utsname name{};
  if (::uname(&name) != 0) return;
  const char* p = name.release;
  auto number = [&p]() {
    std::uint32_t value = 0;
    while (*p >= '0' && *p <= '9' && value < 100000) value = value * 10 + static_cast<std::uint32_t>(*p++ - '0');
    return value;
  };
  major = number();
  if (*p == '.') {
    ++p;
    minor = number();
  }
}

// The MD5 digest of a file folded to 64 bits: its first and last eight
// bytes, each read as a little-endian number, combined by exclusive or.
std::int64_t FileHash64(const std::string& path) {
  const std::array<std::uint8_t, 16> digest = platform::crypto::FileMd5(path);
  std::uint64_t first = 0, last = 0;
  for (int i = 7; i >= 0; --i) {
    first = (first << 8) | digest[static_cast<std::size_t>(i)];
    last = (last << 8) | digest[static_cast<std::size_t>(i + 8)];
  }
  return static_cast<std::int64_t>(first ^ last);
}

// The running processes whose program file the calling thread's identity
// may reach, in the order of their ids. Kernel threads (no program file)
// and processes whose file cannot be read are left out.
std::vector<ProcessSnapshot::ProcessEntry> ProcessList() {
  std::vector<ProcessSnapshot::ProcessEntry> list;
  DIR* proc = ::opendir("/proc");
  if (!proc) throw std::runtime_error("/proc cannot be read");
  std::vector<std::uint32_t> pids;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (*entry->d_name && !*end && pid != 0 && pid <= 0xFFFFFFFFul) pids.push_back(static_cast<std::uint32_t>(pid));
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  for (std::uint32_t pid : pids) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t length = ::readlink(exe.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    try {
      ProcessSnapshot::ProcessEntry process;
      process.processId = pid;
      process.imagePath = platform::text::FromUtf8(std::string(target, static_cast<std::size_t>(length)));
      const std::size_t slash = process.imagePath.rfind(L'/');
      process.exeName = slash == std::wstring::npos ? process.imagePath : process.imagePath.substr(slash + 1);
      // Through the process's own link: the very file it runs, also when
      // its name has been removed or replaced since.
      process.imageHash = FileHash64(exe);
      list.push_back(std::move(process));
    } catch (const std::exception&) {
      // Gone, or its file cannot be read with this identity.
    }
  }
  return list;
}

void SaveProcessList(qs::IContainer& c, const std::vector<ProcessSnapshot::ProcessEntry>& list) {
  qs::WriteVersion(c, qs::kVersionTag, 1, 0);
  auto array = c.CreateArray(kKeys[1], static_cast<std::uint32_t>(list.size()));
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    auto record = array->CreateContainer(i);
    qs::WriteVersion(*record, qs::kVersionTag, 1, 0);
    record->Write(kKeys[1], list[i].processId);
    record->Write(kKeys[2], list[i].exeName);
    record->Write(kKeys[3], list[i].imagePath);
    record->Write(kKeys[4], list[i].imageHash);
  }
}

}  // namespace

void ControlServer::ServeStatus(Impl& impl) {
  impl.On<Control::GetProductAggregatedStatus>([this](RpcBlob& out) -> std::int16_t {
        return Checked(AllOf(AccessRights::kReadStatus), [&]() -> std::int16_t {
          return Guarded("GetProductAggregatedStatus", "error occured: ", true, [&]() -> std::int16_t {
            if (!m_.aggregatedStatus) return kFailed;
            ProductAggregatedStatus status;
            {
              FennRegistration fenn;
              m_.aggregatedStatus(status);
            }
            return Deliver(SerializeWith([&](qs::IContainer& c) { Tarsk::Serialization::Save(c, status); }), out);
          });
        });
      })
      .On<Control::GetStatistics>([this](std::int32_t kind, RpcBlob& out) -> std::int16_t {
        return Checked(AllOf(AccessRights::kReadStatus), [&]() -> std::int16_t {
          try {
            switch (kind) {
              case kGeneralStatistics: {
                if (!m_.appStatistics) return kFailed;
                const Statistics::ProductGeneralStatistics statistics = m_.appStatistics();
                return Deliver(SerializeWith([&](qs::IContainer& c) { Tarsk::Serialization::Save(c, statistics); }),
                               out);
              }
              case kQuarantineStatistics:
              case kBackupStatistics: {
                const std::shared_ptr<QBStorage> store =
                    m_.store ? m_.store(kind == kQuarantineStatistics ? 1 : 2) : nullptr;
                if (!store) return kFailed;
                QB::Statistics statistics;
                store->GetStatistics(statistics);
                return Deliver(SerializeWith([&](qs::IContainer& c) { Tarsk::Serialization::Save(c, statistics); }),
                               out);
              }
              case kHostBlockingStatistics: {
                // The host blocker of this service blocks nothing.
                const Statistics::StatisticsCounters3 statistics;
                return Deliver(
                    SerializeWith([&](qs::IContainer& c) { Tarsk::Serialization::WriteCounters3(statistics, c); }),
                    out);
              }
              default:
                return kMissingArgument;
            }
          } catch (const QB::Error& e) {
            CONTROL_LOG(logging::levels::error, "GetStatistics", "error occured: " << Quenta::ErrorText(e));
            return e.Code() != 0 ? e.Code() : kFailed;
          } catch (const rpc::Exception&) {
            throw;
          } catch (const std::exception& e) {
            CONTROL_LOG(logging::levels::error, "GetStatistics", "error occured: " << Quenta::ErrorText(e));
            return kFailed;
          }
        });
      })
      .On<Control::GetSystemInfo>([this](RpcBlob& out) -> std::int16_t {
        return Checked(AnyRight(), [&]() -> std::int16_t {
          return Guarded("GetSystemInfo", "", false, [&]() -> std::int16_t {
            HostSystemInfo info;
            const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
            if (processors > 0) info.ProcessorCount = static_cast<std::uint32_t>(processors);
            KernelVersion(info.OsMajorVersion, info.OsMinorVersion);
            return Deliver(Serialize(info), out);
          });
        });
      })
      // Every caller may learn what is installed and whether it protects.
      .On<Control::GetProductInfo>([this](RpcBlob& out) -> std::int16_t {
        return Guarded("GetProductInfo", "", false, [&]() -> std::int16_t {
          if (!m_.productInfo) return kFailed;
          FennRegistration fenn;
          ProductInfo info;
          m_.productInfo(info);
          return Deliver(Serialize(info), out);
        });
      })
      .On<Control::GetRtpState>([this](std::int32_t& level) -> std::int16_t {
        return Guarded("GetRtpState", "", true, [&]() -> std::int16_t {
          const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
          if (!tasks) return kShuttingDown;
          level = tasks->GetRealTimeProtectionLevel();
          return 0;
        });
      })
      .On<Control::GetProcessSnapshot>([this](RpcBlob& out) -> std::int16_t {
        // The caller's identity stays: it sees the processes and files it may open.
        return Checked(AnyRight().Impersonating(), [&] {
          return Guarded("GetProcessSnapshot", "", false, [&]() -> std::int16_t {
            const std::vector<ProcessSnapshot::ProcessEntry> list = ProcessList();
            return Deliver(SerializeWith([&](qs::IContainer& c) { SaveProcessList(c, list); }), out);
          });
        });
      })
      // Any right of the interface reads the counters (PCP's collector holds
      // one through the group norva-counters); a caller without one gets 9
      // and logs nothing. What the answer takes is charged to the call before
      // it is built. Unknown ids are logged within the caller's allowance
      // (unknownCounterLines_), however many calls ask for them.
      .On<Control::GetPerformanceCounters>([this](const std::vector<std::int32_t>& ids,
                                                  std::vector<Tarsk::Rpc::PerformanceCounterValue>& values)
                                               -> std::int16_t {
        return Checked(AnyRight(), [&](const CallerIdentity& caller) {
          return Guarded("GetPerformanceCounters", "failed, error=", true, [&]() -> std::int16_t {
            const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
            if (!tasks) return kFailed;
            // All 0 while real-time protection does not run.
            Statistics::OasTaskStatistics statistics;
            TaskRuntimeInfo runtime;
            if (tasks->GetRuntimeInfoByPtid(PredefinedTaskId(1), runtime) &&
                runtime.CurrentState == kTaskStateRunning) {
              const Statistics::TaskStatisticsHolderPtr holder = tasks->GetTaskStatistics(runtime.RuntimeTaskId);
              if (!holder) return kFailed;
              if (const auto* oas = dynamic_cast<const Statistics::TaskStatisticsHolder<4097>*>(holder.get())) {
                statistics = oas->GetRecord();
              }
            }
            const auto known = static_cast<std::uint64_t>(
                std::count_if(ids.begin(), ids.end(), [](std::int32_t id) { return IsPerformanceCounter(id); }));
            // The answer in memory and on the wire (24 bytes a value).
            platform::DecodeAllowance* allowance = rpc::CallAllowance();
            if (allowance && !allowance->Take(platform::HeapBytes(known * sizeof(Tarsk::Rpc::PerformanceCounterValue)) +
                                              known * kWireBytesPerCounter)) {
              CONTROL_LOG(logging::levels::error, "GetPerformanceCounters",
                          "Failed to allocate buffer, size: " << known * kWireBytesPerCounter);
              return kNoMemory;
            }
            std::vector<Tarsk::Rpc::PerformanceCounterValue> answer;
            answer.reserve(known);
            for (std::int32_t id : ids) {
              if (!IsPerformanceCounter(id)) {
                if (unknownCounterLines_.Take(caller.Uid())) {
                  CONTROL_LOG(logging::levels::warning, "GetPerformanceCounters", "Unkown counter requested: " << id);
                }
                continue;
              }
              Tarsk::Rpc::PerformanceCounterValue value;
              value.counterId = id;
              value.value = Statistics::PerformanceCounter(statistics, id);
              answer.push_back(std::move(value));
            }
            values = std::move(answer);
            return 0;
          });
        });
      });
}

}  // namespace Tarsk::BL::control_detail
