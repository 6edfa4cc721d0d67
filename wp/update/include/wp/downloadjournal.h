// How an update run of the worker reports: the updater's numbered journal
// messages become calls on the task's DownloadProgress (while it downloads)
// or UpdateObserver (while it installs), DownloadProgress turns them into
// the task's events, and the updater's trace goes to the logger "updater".
//
//   DownloadProgress progress(runtimeTaskId, task);   // task: DownloadProgress::Observer
//   DownloadJournal journal(progress, task);          // task: UpdateObserver
//   VRUPD::Updater updater(downloader, callbacks, journal, DownloadLog::Instance());
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/types.h"
#include "platform/updater/updater.h"
#include "tarsk/events/event.h"

namespace Tarsk::WP {

// What the download message handler calls.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  virtual void OnStarted() = 0;
  virtual void OnDownloadStarted(const std::wstring& text) = 0;
  virtual void OnFileDownloaded(const std::wstring& file) = 0;
  virtual void OnFileNotDownloaded(const std::wstring& file, std::int32_t reason) = 0;
  virtual void OnProgress(std::uint32_t bytes, std::uint32_t percent) = 0;
  virtual void OnSourceSelected(const std::wstring& source) = 0;
  virtual void OnAdminServerSelected() = 0;
  virtual void OnAdminServerNotConnected(std::int32_t reason) = 0;
  virtual void OnSourceNotConnected(const std::wstring& source, std::int32_t reason) = 0;
  // The run's configuration cannot be used: `what` names the part (the
  // update key's path, a source that is no address); `missing` when it is
  // the update key and it does not exist.
  virtual void OnConfigurationFailed(const std::wstring& /*what*/, bool /*missing*/) {}
  // The source's index `index` does not verify with the update key (signed
  // with another key, or changed after it was signed).
  virtual void OnIndexNotSigned(const std::wstring& /*index*/) {}
  virtual void OnCompleted(std::int32_t code) = 0;
};

// What the update message handler calls: files installed, replaced or not
// installed (reasons 0 to 4).
class UpdateObserver {
 public:
  virtual ~UpdateObserver() = default;
  virtual void OnFileInstalled(const std::wstring& file) = 0;
  virtual void OnFileUpdated(const std::wstring& file) = 0;
  virtual void OnFileNotInstalled(const std::wstring& file, std::int32_t reason) = 0;
};

// The task's events of a download: each created with the runtime task
// identifier and handed to the observer.
//   file downloaded      -> ModuleDownloadedEvent (8228)
//   file not downloaded  -> ModuleNotDownloadedEvent (8229), reason by table C
//   source selected      -> SourceSelectedEvent (8224) with the source, flag 1
//   admin server         -> SourceSelectedEvent, empty source, flag 0
//   source not connected -> NotConnectedToSourceEvent (8225), table A, flag 1
//   admin server failed  -> NotConnectedToSourceEvent, empty source, table B, flag 0
class DownloadProgress final : public DownloadObserver {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnEvent(Events::EventPtr event) = 0;
    virtual void OnProgress(std::uint32_t bytes, std::uint32_t percent) = 0;
    virtual void OnCompleted(std::int32_t code) = 0;
  };

  DownloadProgress(const platform::Uuid& runtimeTaskId, Observer& observer)
      : runtimeTaskId_(runtimeTaskId), observer_(observer) {}

  void OnStarted() override {}
  void OnDownloadStarted(const std::wstring&) override {}
  void OnFileDownloaded(const std::wstring& file) override;
  void OnFileNotDownloaded(const std::wstring& file, std::int32_t reason) override;
  void OnProgress(std::uint32_t bytes, std::uint32_t percent) override { observer_.OnProgress(bytes, percent); }
  void OnSourceSelected(const std::wstring& source) override;
  void OnAdminServerSelected() override;
  void OnAdminServerNotConnected(std::int32_t reason) override;
  void OnSourceNotConnected(const std::wstring& source, std::int32_t reason) override;
  void OnConfigurationFailed(const std::wstring& what, bool missing) override {
    configurationFailure_ = what;
    updateKeyMissing_ = missing;
  }
  void OnIndexNotSigned(const std::wstring& index) override { unverifiedIndex_ = index; }
  void OnCompleted(std::int32_t code) override { observer_.OnCompleted(code); }
  // What the last configuration failure named; empty when there was none.
  // Read on the run's thread, after the run.
  const std::wstring& ConfigurationFailure() const { return configurationFailure_; }
  // Whether that failure was an update key that does not exist.
  bool UpdateKeyMissing() const { return updateKeyMissing_; }
  // The index, on its source, that did not verify with the update key;
  // empty when none failed so.
  const std::wstring& UnverifiedIndex() const { return unverifiedIndex_; }

 private:
  const platform::Uuid runtimeTaskId_;
  Observer& observer_;
  std::wstring configurationFailure_;
  bool updateKeyMissing_ = false;
  std::wstring unverifiedIndex_;
};

// The updater's journal of one run. Messages before the first phase message
// are dropped; 110 starts the download phase, 112 and 113 the install phase.
class DownloadJournal final : public VRUPD::JournalInterface {
 public:
  class MessageHandler {
   public:
    virtual ~MessageHandler() = default;
    virtual void Handle(int code, const std::wstring& first, const std::wstring& second) = 0;
  };
  class DownloadMessageHandler;
  class UpdateMessageHandler;

  DownloadJournal(DownloadObserver& progress, UpdateObserver& observer) : progress_(progress), observer_(observer) {}
  ~DownloadJournal() override;

  void publishMessage(int code, const std::wstring& first, const std::wstring& second) override;

 private:
  std::unique_ptr<MessageHandler> handler_;
  DownloadObserver& progress_;
  UpdateObserver& observer_;
};

// The updater's trace sink: one per process, writing at level 400 to the
// logger "updater".
class DownloadLog final : public VRUPD::Log {
 public:
  static DownloadLog& Instance();
  void trace(const char* format, std::va_list args) override;

 private:
  DownloadLog() = default;
};

}  // namespace Tarsk::WP
