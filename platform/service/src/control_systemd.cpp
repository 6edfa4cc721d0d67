// Services as systemd units, through systemd's D-Bus interface
// (org.freedesktop.systemd1): LoadUnit and the unit's LoadState and
// ActiveState properties, StartUnit and StopUnit in "replace" mode. A request
// is queued as a systemd job and not waited for.
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/rpc/runtime.h"
#include "control_internal.h"

namespace platform::service::detail {

namespace {

constexpr char kDestination[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";

// Owns the error a bus call may fill in, so every return path frees it. Starting from
// SD_BUS_ERROR_NULL makes the free harmless when no call has set it.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

// The status of a failed bus call.
Status FromBus(int r, const sd_bus_error& error) {
  // The error's D-Bus name is looked at along with the errno: a refusal can come from the other
  // side as a name or from the local library as a bare errno.
  if (sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ||
      sd_bus_error_has_name(&error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) || r == -EACCES ||
      r == -EPERM) {
    return status::kAccessDenied;
  }
  if (sd_bus_error_has_name(&error, "org.freedesktop.systemd1.UnitMasked")) return status::kServiceDisabled;
  if (sd_bus_error_has_name(&error, "org.freedesktop.systemd1.NoSuchUnit")) return status::kServiceDoesNotExist;
  if (sd_bus_error_has_name(&error, "org.freedesktop.systemd1.ShuttingDown")) return status::kShutdownInProgress;
  // sd-bus gives errors as negative errnos, so -ENOTCONN is passed on as ENOTCONN; an r that is
  // not negative carries no errno and becomes EIO.
  return StatusFromErrno(r < 0 ? -r : EIO);
}

using Bus = std::shared_ptr<sd_bus>;

// A text property of the unit object at `path`.
Status UnitProperty(sd_bus* bus, const std::string& path, const char* name, std::string& value) {
  BusError e;
  char* text = nullptr;
  const int r = sd_bus_get_property_string(bus, kDestination, path.c_str(), kUnitInterface, name, &e.error, &text);
  if (r < 0) return FromBus(r, e.error);
  // The string is allocated for the caller, so it is copied and then freed. On a failed call
  // `value` keeps what it held.
  value = text ? text : "";
  std::free(text);
  return status::kSuccess;
}

// One unit, asked afresh on each call, with no state kept between calls. Properties are read from
// the unit's object path, while jobs go to the manager object under the unit's name. The shared
// bus keeps the connection open even after the manager that made this handle is gone.
class UnitService final : public ServiceHandle {
 public:
  UnitService(Bus bus, std::string unit, std::string path)
      : bus_(std::move(bus)), unit_(std::move(unit)), path_(std::move(path)) {}

  Status QueryState(std::uint32_t& current) override {
    std::string active;
    if (const Status s = Property("ActiveState", active)) return s;
    current = StateOf(active);
    return status::kSuccess;
  }

  Status Start() override {
    std::string load;
    // The mask has to be asked for separately, because StateOf() sees only ActiveState and cannot
    // show it.
    if (const Status s = Property("LoadState", load)) return s;
    if (load == "masked") return status::kServiceDisabled;
    std::uint32_t current = scm::kStopped;
    if (const Status s = QueryState(current)) return s;
    // Only a running unit is refused. One that is starting or still stopping goes on to StartUnit,
    // where systemd settles it against the job already queued.
    if (current == scm::kRunning) return status::kServiceAlreadyRunning;
    return Job("StartUnit");
  }

  Status Stop() override {
    std::uint32_t current = scm::kStopped;
    if (const Status s = QueryState(current)) return s;
    // A failed unit counts as stopped here, so stopping it answers kServiceNotActive; a unit still
    // starting can be stopped.
    if (current == scm::kStopped) return status::kServiceNotActive;
    if (current == scm::kStopPending) return status::kServiceCannotAcceptCtrl;
    return Job("StopUnit");
  }

 private:
  // A reloading unit is still up, hence running. Any text not listed falls through to stopped.
  static std::uint32_t StateOf(const std::string& active) {
    if (active == "active" || active == "reloading") return scm::kRunning;
    if (active == "activating") return scm::kStartPending;
    if (active == "deactivating") return scm::kStopPending;
    return scm::kStopped;  // inactive, failed
  }

  Status Property(const char* name, std::string& value) { return UnitProperty(bus_.get(), path_, name, value); }

  Status Job(const char* method) {
    BusError e;
    sd_bus_message* reply = nullptr;
    // "ss" is the unit name and the job mode; "replace" lets this job take the place of a
    // conflicting queued one. The reply's content is not read: success means the job was accepted,
    // not that it has finished.
    const int r = sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface, method, &e.error,
                                     &reply, "ss", unit_.c_str(), "replace");
    sd_bus_message_unref(reply);
    return r < 0 ? FromBus(r, e.error) : status::kSuccess;
  }

  Bus bus_;
  std::string unit_;
  std::string path_;
};

class SystemdManager final : public ServiceManager {
 public:
  SystemdManager(Bus bus, std::string folder) : bus_(std::move(bus)), folder_(std::move(folder)) {}

  Status OpenService(const std::string& name, std::unique_ptr<ServiceHandle>& out) override {
    if (!ValidName(name)) return status::kInvalidName;
    const std::string unit = name + ".service";
    BusError e;
    sd_bus_message* reply = nullptr;
    // LoadUnit reads the unit in if systemd does not hold it yet, so a stopped unit can be opened
    // too. It can also succeed for a name with no unit file, which is why LoadState is checked
    // below.
    int r = sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface, "LoadUnit", &e.error,
                               &reply, "s", unit.c_str());
    if (r < 0) return FromBus(r, e.error);
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    // `path` points into the reply, so it is copied before the reply is released.
    const std::string object = r >= 0 && path ? path : "";
    sd_bus_message_unref(reply);
    if (object.empty()) return StatusFromErrno(r < 0 ? -r : EIO);
    std::string load;
    if (const Status s = UnitProperty(bus_.get(), object, "LoadState", load)) return s;
    // Opening the bus did not check the folder's rights, and the file route does not pass through
    // systemd, so they are checked here.
    if (load == "not-found") {
      // No unit: the service may still run from its files.
      if (const Status s = CheckFolderAccess(folder_)) return s;
      return OpenFileService(folder_, name, out);
    }
    out = std::make_unique<UnitService>(bus_, unit, object);
    return status::kSuccess;
  }

 private:
  Bus bus_;
  std::string folder_;
};

}  // namespace

// sd_booted() is negative on an error, which counts as no systemd.
bool SystemdManages() { return sd_booted() > 0 && rpc::RuntimeDirectory() == rpc::kSystemRuntimeDirectory; }

Status OpenSystemdManager(const std::string& folder, std::unique_ptr<ServiceManager>& out) {
  sd_bus* raw = nullptr;
  const int r = sd_bus_open_system(&raw);
  if (r < 0) {
    return r == -EACCES || r == -EPERM ? status::kAccessDenied : StatusFromErrno(-r);
  }
  // The connection is flushed and closed when the last holder, manager or unit handle, lets go of
  // it.
  out = std::make_unique<SystemdManager>(Bus(raw, sd_bus_flush_close_unref), folder);
  return status::kSuccess;
}

}  // namespace platform::service::detail
