/*
 * Runs the quarantine and backup stores: a QBStorage applies settings to its store, checks its
 * limits and passes calls on, while QBStorageRequest acts for one user and reports outcomes as
 * events. Init subscribes to the director and loads the settings, and a matching settings signal
 * leads through Handle back to Init. CheckLimits asks QBStorageLimits, which calls back into its
 * owner for the statistics. Where a request posts a failed operation as an event, the exception
 * still goes on to the caller.
 */
#include "tarsk/qb/qbstorage.h"

#include "platform/logging.h"
#include "tarsk/events/qbackup_events.h"

namespace Tarsk::BL {
namespace ev = Tarsk::Events;
namespace qbs = Tarsk::QB;

namespace {

const logging::logger& Log() {
  static const logging::logger log = logging::log_manager::default_manager().get_logger("bl");
  return log;
}

template <class S>
QBLimitSettings LimitsOf(const S& s) {
  QBLimitSettings l;
  l.checkSizeLimit = s.CheckSizeLimit.Effective();
  l.sizeLimitMb = s.SizeLimit.Effective();
  l.checkFreeSpace = s.CheckFreeSpaceThreshold.Effective();
  l.freeSpaceThresholdMb = s.FreeSpaceThreshold.Effective();
  return l;
}

// The storage error code of a failed operation: the store's own code, -1
// for anything else.
std::int32_t CodeOf(const std::exception& e) {
  // The pointer form of dynamic_cast gives null instead of throwing, so a foreign exception falls
  // through to -1.
  const auto* error = dynamic_cast<const qbs::Error*>(&e);
  return error ? error->Code() : -1;
}

}  // namespace

// ---- Limits ---------------------------------------------------------------------

QBStorageLimits::QBStorageLimits(QBStorage& owner, QBDirector& director)
    : director_(director), owner_(owner), nextSizeEvent_(director.Now()), nextFreeSpaceEvent_(nextSizeEvent_) {}

void QBStorageLimits::ApplySettings(const QBLimitSettings& s) {
  std::lock_guard<std::mutex> guard(lock_);
  checkSizeLimit_ = s.checkSizeLimit;
  // Megabytes become bytes by the shift, after widening to 64 bits: 5000 MB gives 5,242,880,000,
  // more than 32 bits can hold.
  sizeLimit_ = static_cast<std::uint64_t>(s.sizeLimitMb) << 20;
  checkFreeSpace_ = s.checkFreeSpace;
  freeSpaceThreshold_ = static_cast<std::uint64_t>(s.freeSpaceThresholdMb) << 20;
  // Setting both timers to now lets the next Check report against the new limits at once, even if
  // an event was posted shortly before.
  nextSizeEvent_ = nextFreeSpaceEvent_ = director_.Now();
}

// Gives at most one event, or null if there is nothing to report. Free space here is the room left
// under the size limit, not on the disk: with a limit of 100 MB and a threshold of 10 MB, 95 MB
// used leaves 5 and gives the free-space event, while 101 MB gives the size event. Without the
// size check there is no limit to measure against, so neither event is given.
ev::EventPtr QBStorageLimits::Check() {
  if (!checkSizeLimit_) return nullptr;
  try {
    std::lock_guard<std::mutex> guard(lock_);
    // ApplySettings may have switched the check off between the first test and the lock, so the
    // flag is tested again.
    if (!checkSizeLimit_) return nullptr;
    qbs::Statistics st{};
    owner_.GetStatistics(st);
    const std::uint64_t used = st.stg_space;  // 64-bit: stores past 4 GiB are measured correctly
    const std::int64_t now = director_.Now();
    const bool quarantine = owner_.Kind() == qbs::kQuarantine;
    if (sizeLimit_ < used) {
      // The excess was already reported, so stay silent until the period ends. Returning also
      // skips the free-space test, whose subtraction would wrap below zero here.
      if (now < nextSizeEvent_) return nullptr;
      nextSizeEvent_ = now + kSizeEventPeriod;
      if (quarantine) return std::make_shared<ev::QbackupEventImpl<4135, 1>>();
      return std::make_shared<ev::QbackupEventImpl<4143, 1>>();
    }
    // The unsigned subtraction cannot wrap, because used is at most sizeLimit_ by now. A store
    // exactly at its limit has 0 left and is handled here.
    if (checkFreeSpace_ && sizeLimit_ - used < freeSpaceThreshold_) {
      if (now < nextFreeSpaceEvent_) return nullptr;
      nextFreeSpaceEvent_ = now + kFreeSpaceEventPeriod;
      if (quarantine) return std::make_shared<ev::QbackupEventImpl<4136, 2>>();
      return std::make_shared<ev::QbackupEventImpl<4144, 2>>();
    }
  } catch (const std::exception& e) {
    // A store that cannot be measured is logged and counts as nothing to report, so the failure
    // does not reach the caller.
    NORVA_LOG(Log(), 200, "QBStorageLimits::Check", "Check Q&B Limits: " << Quenta::ErrorText(e));
  }
  return nullptr;
}

// ---- Manager ------------------------------------------------------------------------

QBStorage::QBStorage(std::int32_t kind, QBDirector& director)
    : kind_(kind),
      director_(director),
      store_(std::make_unique<qbs::Storage>(kind, nullptr, nullptr)),
      limits_(std::make_unique<QBStorageLimits>(*this, director)) {}

QBStorage::~QBStorage() = default;

void QBStorage::SettingsError(const std::exception& error) {
  NORVA_LOG(Log(), 200, "QBStorage::Init", Quenta::ErrorText(error));
  if (kind_ == qbs::kQuarantine) {
    director_.PostEvent(std::make_shared<ev::QuarantineErrorEvent>(qbs::codes::kNotFound));
  } else if (kind_ == qbs::kBackup) {
    director_.PostEvent(std::make_shared<ev::BackupErrorEvent>(qbs::codes::kNotFound));
  }
}

// Returns true only when the default folder had to stand in, which tells InitFrom to save it. The
// storage folder is tried apart from the other settings, so a bad restore folder is reported but
// does not move the store.
template <class S>
bool QBStorage::ApplySettings(const S& settings, const std::wstring& defaultFolder) {
  bool usedDefault = false;
  try {
    const std::wstring& folder = settings.StorePath.Effective();
    // An empty folder would put the store in the service's working folder.
    if (folder.empty()) throw std::runtime_error("the storage folder is not set");
    store_->SetStorageFolder(folder.c_str());
  } catch (const std::exception& e) {
    usedDefault = true;
    store_->SetStorageFolder(defaultFolder.c_str());  // a failure here reaches the caller
    SettingsError(e);
  }
  try {
    store_->SetRestoreFolder(settings.RestorePath.Effective().c_str());
    limits_->ApplySettings(LimitsOf(settings));
  } catch (const std::exception& e) {
    SettingsError(e);
  }
  return usedDefault;
}

template <class S>
void QBStorage::InitFrom(const wchar_t* defaultName) {
  S settings;
  director_.GetSettings(settings);
  // The two parts are joined as they are, so DataFolder has to end in a separator.
  const std::wstring defaultFolder = director_.DataFolder() + defaultName;
  if (ApplySettings(settings, defaultFolder)) {
    // Saved so that the next Init starts from a folder the store has accepted.
    settings.StorePath.value = defaultFolder;
    director_.SetSettings(settings);
  }
}

// Handle runs this again after a settings change, so each step must bear repetition. The result is
// 0 whenever it returns; settings problems show up as events or exceptions instead.
std::int32_t QBStorage::Init() {
  director_.Subscribe(*this);
  if (kind_ == qbs::kQuarantine) {
    InitFrom<Tarsk::Settings::QuarantineSettings>(L"Quarantine/");
  } else if (kind_ == qbs::kBackup) {
    InitFrom<Tarsk::Settings::BackupSettings>(L"Backup/");
  }
  return 0;
}

// A store reacts to its own section only, so a change to the backup settings does not reload the
// quarantine.
void QBStorage::Handle(const AppSettingsChangedSignal& signal) {
  if ((signal.section == Tarsk::kQuarantineSettingsSection && kind_ == qbs::kQuarantine) ||
      (signal.section == Tarsk::kBackupSettingsSection && kind_ == qbs::kBackup))
    Init();
}

// The event is posted after Check has returned and released its lock, so a receiver that calls
// back into the limits does not block on it. False also covers an event held back by its period.
bool QBStorage::CheckLimits() {
  ev::EventPtr event = limits_->Check();
  if (!event) return false;
  director_.PostEvent(std::move(event));
  return true;
}

// From here to Restore the calls go straight to the store and post nothing; code that needs the
// events goes through QBStorageRequest.
std::shared_ptr<qbs::Enumerator<std::int64_t>> QBStorage::GetAllIds(const std::wstring& filter) {
  return store_->GetAllIds(filter);
}
bool QBStorage::GetObject(std::int64_t id, qb::object& row) { return store_->GetObject(id, row); }
bool QBStorage::GetObjectWithAttributes(std::int64_t id, qb::object& row, qb::attributes& attributes) {
  return store_->GetObjectWithAttributes(id, row, attributes);
}
std::shared_ptr<qbs::Enumerator<qb::object>> QBStorage::GetRows(std::uint32_t position, std::uint32_t limit,
                                                                const std::wstring& filter) {
  return store_->GetRows(position, limit, filter);
}
std::uint32_t QBStorage::Count(const std::wstring& filter) { return store_->Count(filter); }
std::wstring QBStorage::StorageFolder() const { return store_->StorageFolder(); }
bool QBStorage::GetStatistics(qbs::Statistics& statistics) { return store_->GetStatistics(statistics); }
std::int64_t QBStorage::Add(const std::wstring& user, const std::wstring& sourcePath, const qbs::Caller& caller) {
  return store_->Add(user, sourcePath, caller);
}
std::int64_t QBStorage::AddFile(const std::wstring& user, const std::wstring& preparedFile,
                                const std::wstring& sourcePath, const std::vector<char>& rights,
                                std::int32_t attributes, const qbs::Caller& caller) {
  return store_->AddFile(user, preparedFile, sourcePath, rights, attributes, caller);
}
void QBStorage::Remove(std::int64_t id) { store_->Remove(id); }
void QBStorage::Clear(const std::wstring& filter) { store_->Clear(filter); }
bool QBStorage::Restore(std::int64_t id, const std::wstring& path, std::int32_t mode, std::int32_t destination,
                        bool keepScrambled, std::wstring& conflictPath, const qbs::Caller& caller) {
  return store_->Restore(id, path, mode, destination, keepScrambled, conflictPath, caller);
}

// ---- Requests ---------------------------------------------------------------------------

QBStorageRequest::QBStorageRequest(std::wstring user, QBStorage& storage, QBEventSink& events, qbs::Caller caller)
    : storage_(storage), events_(events), kind_(storage.Kind()), user_(std::move(user)), caller_(std::move(caller)) {}

void QBStorageRequest::Post(ev::EventPtr event) { events_.PostEvent(std::move(event)); }

// Holds the reporting for both ways of adding, while add does the work and gives the new id. Only
// quarantine posts here, on success as well as on failure; other kinds add without an event.
template <class F>
std::int64_t QBStorageRequest::AddWith(const std::wstring& sourcePath, F&& add) {
  try {
    const std::int64_t id = add();
    if (kind_ == qbs::kQuarantine) Post(std::make_shared<ev::QbackupObjectEventImpl<4129>>(user_, sourcePath, id));
    return id;
  } catch (const std::exception& e) {
    if (kind_ == qbs::kQuarantine)
      Post(std::make_shared<ev::QuarantineObjectNotAddedEvent>(user_, sourcePath, ev::GetQbObjectReason(CodeOf(e))));
    throw;
  }
}

std::int64_t QBStorageRequest::Add(const std::wstring& sourcePath) {
  return AddWith(sourcePath, [&] { return storage_.Add(user_, sourcePath, caller_); });
}

std::int64_t QBStorageRequest::AddFile(const std::wstring& preparedFile, const std::wstring& sourcePath,
                                       const std::vector<char>& rights, std::int32_t attributes) {
  return AddWith(sourcePath,
                 [&] { return storage_.AddFile(user_, preparedFile, sourcePath, rights, attributes, caller_); });
}

// Both outcomes are posted for either kind, unlike in AddWith; a kind other than quarantine gets
// the backup events.
void QBStorageRequest::Clear(const std::wstring& filter) {
  const bool quarantine = kind_ == qbs::kQuarantine;
  try {
    storage_.Clear(filter);
  } catch (const std::exception& e) {
    const std::int32_t code = CodeOf(e);
    if (quarantine) {
      Post(std::make_shared<ev::QuarantineStorageNotClearedEvent>(user_, code));
    } else {
      Post(std::make_shared<ev::BackupStorageNotClearedEvent>(user_, code));
    }
    throw;
  }
  if (quarantine) {
    Post(std::make_shared<ev::QbackupEventImpl<4137, 3>>(user_));
  } else {
    Post(std::make_shared<ev::QbackupEventImpl<4145, 3>>(user_));
  }
}

// The path is looked up first, because the events name the object by it and the row can no longer
// be relied on after the removal. If no row is found, the path stays empty and the removal is
// still tried.
void QBStorageRequest::Remove(std::int64_t id) {
  const bool quarantine = kind_ == qbs::kQuarantine;
  std::wstring path;
  try {
    qb::object row;
    if (storage_.GetObject(id, row)) path = row.path + row.name;
  } catch (const std::exception& e) {
    // The events then carry an empty path; the removal goes on.
    NORVA_LOG(Log(), 200, "QBStorageRequest::Remove", "no path of object " << id << ": " << Quenta::ErrorText(e));
  }
  try {
    storage_.Remove(id);
  } catch (const std::exception& e) {
    const std::int32_t reason = ev::GetQbObjectReason(CodeOf(e));
    if (quarantine) {
      Post(std::make_shared<ev::QuarantineObjectNotDeletedEvent>(user_, path, reason));
    } else {
      Post(std::make_shared<ev::BackupObjectNotDeletedEvent>(user_, path, reason));
    }
    throw;
  }
  if (quarantine) {
    Post(std::make_shared<ev::QbackupObjectEventImpl<4133>>(user_, path, id));
  } else {
    Post(std::make_shared<ev::QbackupObjectEventImpl<4141>>(user_, path, id));
  }
}

// There are three outcomes. An exception is posted with its own code and rethrown; a false from
// the store is posted as kTargetExists and returned as false; true posts the success event.
bool QBStorageRequest::Restore(std::int64_t id, const std::wstring& path, std::int32_t mode,
                               std::int32_t destination, std::wstring& conflictPath) {
  const bool quarantine = kind_ == qbs::kQuarantine;
  std::wstring source;
  try {
    qb::object row;
    qb::attributes attributes;
    storage_.GetObjectWithAttributes(id, row, attributes);
    source = row.path + row.name;
  } catch (const std::exception& e) {
    // The events then carry an empty path; the restore goes on.
    NORVA_LOG(Log(), 200, "QBStorageRequest::Restore", "no path of object " << id << ": " << Quenta::ErrorText(e));
  }
  auto failed = [&](std::int32_t code) {
    const std::int32_t reason = ev::GetQbObjectReason(code);
    if (quarantine) {
      Post(std::make_shared<ev::QuarantineObjectNotRestoredEvent>(user_, source, reason));
    } else {
      Post(std::make_shared<ev::BackupObjectNotRestoredEvent>(user_, source, reason));
    }
  };
  bool restored = false;
  try {
    // The literal false is keepScrambled, so a request asks for readable content; a scrambled copy
    // has to be asked for through QBStorage::Restore.
    restored = storage_.Restore(id, path, mode, destination, false, conflictPath, caller_);
  } catch (const std::exception& e) {
    failed(CodeOf(e));
    throw;
  }
  if (!restored) {
    failed(qbs::codes::kTargetExists);
    return false;
  }
  if (quarantine) {
    Post(std::make_shared<ev::QbackupObjectEventImpl<4131>>(user_, source));
  } else {
    Post(std::make_shared<ev::QbackupObjectEventImpl<4139>>(user_, source));
  }
  return true;
}

}  // namespace Tarsk::BL
