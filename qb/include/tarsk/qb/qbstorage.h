// The main service's manager of one quarantine or backup store: sets the
// store up from the application settings, follows their changes, checks the
// size limits and posts the events of every change a client makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarsk/signals/signal.h"
#include "tarsk/events/event.h"
#include "tarsk/qb/storage.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::BL {

// Where events go.
class QBEventSink {
 public:
  virtual void PostEvent(Tarsk::Events::EventPtr event) = 0;
  virtual ~QBEventSink() = default;
};

class QBStorage;

// What the manager needs of the service: the data folder, the two settings
// sections, event posting, signal subscription and the clock.
class QBDirector : public QBEventSink {
 public:
  // The data folder with its final '/'.
  virtual std::wstring DataFolder() = 0;
  virtual void GetSettings(Tarsk::Settings::QuarantineSettings& out) = 0;
  virtual void SetSettings(const Tarsk::Settings::QuarantineSettings& settings) = 0;
  virtual void GetSettings(Tarsk::Settings::BackupSettings& out) = 0;
  virtual void SetSettings(const Tarsk::Settings::BackupSettings& settings) = 0;
  // Subscribing a manager that is subscribed already changes nothing.
  virtual void Subscribe(QBStorage& manager) = 0;
  // Seconds since 1970 UTC.
  virtual std::int64_t Now() = 0;
};

// Effective limits of one store, from its settings section.
struct QBLimitSettings {
  bool checkSizeLimit = false;
  std::uint32_t sizeLimitMb = 0;
  bool checkFreeSpace = false;
  std::uint32_t freeSpaceThresholdMb = 0;
};

class QBStorageLimits {
 public:
  static constexpr std::int64_t kSizeEventPeriod = 1800;
  static constexpr std::int64_t kFreeSpaceEventPeriod = 3600;

  QBStorageLimits(QBStorage& owner, QBDirector& director);
  void ApplySettings(const QBLimitSettings& settings);
  // The event due now, or null.
  Tarsk::Events::EventPtr Check();

 private:
  std::mutex lock_;
  QBDirector& director_;
  QBStorage& owner_;
  std::atomic<bool> checkSizeLimit_{false};
  bool checkFreeSpace_ = false;
  std::uint64_t sizeLimit_ = 0;
  std::uint64_t freeSpaceThreshold_ = 0;
  std::int64_t nextSizeEvent_;
  std::int64_t nextFreeSpaceEvent_;
};

// A handler on the service's signal bus: a change of its settings section
// sets the store up again.
class QBStorage : public SignalHandler<AppSettingsChangedSignal> {
 public:
  QBStorage(std::int32_t kind, QBDirector& director);
  ~QBStorage() override;
  QBStorage(const QBStorage&) = delete;
  QBStorage& operator=(const QBStorage&) = delete;

  // Sets the store up from the current settings; 0.
  std::int32_t Init();
  void Handle(const AppSettingsChangedSignal& signal) override;
  // True when a limit event was posted.
  bool CheckLimits();
  std::int32_t Kind() const { return kind_; }

  // Forwarded to the store unchanged.
  std::shared_ptr<Tarsk::QB::Enumerator<std::int64_t>> GetAllIds(const std::wstring& filter);
  bool GetObject(std::int64_t id, qb::object& row);
  bool GetObjectWithAttributes(std::int64_t id, qb::object& row, qb::attributes& attributes);
  std::shared_ptr<Tarsk::QB::Enumerator<qb::object>> GetRows(std::uint32_t position, std::uint32_t limit,
                                                             const std::wstring& filter);
  std::uint32_t Count(const std::wstring& filter);
  std::wstring StorageFolder() const;
  bool GetStatistics(Tarsk::QB::Statistics& statistics);
  std::int64_t Add(const std::wstring& user, const std::wstring& sourcePath, const Tarsk::QB::Caller& caller = {});
  std::int64_t AddFile(const std::wstring& user, const std::wstring& preparedFile, const std::wstring& sourcePath,
                       const std::vector<char>& rights, std::int32_t attributes,
                       const Tarsk::QB::Caller& caller = {});
  void Remove(std::int64_t id);
  void Clear(const std::wstring& filter);
  bool Restore(std::int64_t id, const std::wstring& path, std::int32_t mode, std::int32_t destination,
               bool keepScrambled, std::wstring& conflictPath, const Tarsk::QB::Caller& caller = {});

  Tarsk::QB::Storage& Store() { return *store_; }

 private:
  template <class S>
  void InitFrom(const wchar_t* defaultName);
  template <class S>
  bool ApplySettings(const S& settings, const std::wstring& defaultFolder);
  void SettingsError(const std::exception& error);

  const std::int32_t kind_;
  QBDirector& director_;
  std::unique_ptr<Tarsk::QB::Storage> store_;
  std::unique_ptr<QBStorageLimits> limits_;
};

// One client call that changes a store, made with the calling user's name
// (and identity); posts the event of its outcome.
class QBStorageRequest {
 public:
  QBStorageRequest(std::wstring user, QBStorage& storage, QBEventSink& events, Tarsk::QB::Caller caller = {});

  std::int64_t Add(const std::wstring& sourcePath);
  std::int64_t AddFile(const std::wstring& preparedFile, const std::wstring& sourcePath,
                       const std::vector<char>& rights, std::int32_t attributes);
  void Clear(const std::wstring& filter);
  void Remove(std::int64_t id);
  bool Restore(std::int64_t id, const std::wstring& path, std::int32_t mode, std::int32_t destination,
               std::wstring& conflictPath);

 private:
  template <class F>
  std::int64_t AddWith(const std::wstring& sourcePath, F&& add);
  void Post(Tarsk::Events::EventPtr event);

  QBStorage& storage_;
  QBEventSink& events_;
  std::int32_t kind_;
  std::wstring user_;
  Tarsk::QB::Caller caller_;
};

}  // namespace Tarsk::BL
