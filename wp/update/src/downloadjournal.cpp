/*
 * Turns the updater's numbered messages into calls on a task's observers, and the download part of
 * those calls into task events. publishMessage picks a handler by the phase that has started, and
 * that handler switches on the codes that follow. Reasons go through two numberings on the
 * download side: the handler chooses one, and DownloadProgress translates it through the tables to
 * the reason carried by the event. Codes without a case are logged and otherwise ignored.
 * DownloadLog carries the updater's trace text to a log component of its own.
 */
#include "wp/downloadjournal.h"

#include <map>
#include <mutex>

#include "tarsk/events/update_events.h"
#include "tool/system/component_logger.h"
#include "wp/logger.h"

NORVA_DEFINE_COMPONENT_LOGGER(updater)

namespace Tarsk::WP {

namespace {

// A reason that is not in the table becomes 0, so a new handler reason needs a row or its events
// lose the detail. Lookup(kFileNotDownloaded, 9) gives 0.
std::int32_t Lookup(const std::map<std::int32_t, std::int32_t>& table, std::int32_t reason) {
  const auto it = table.find(reason);
  return it == table.end() ? 0 : it->second;
}

// Handler reasons to event reasons.
const std::map<std::int32_t, std::int32_t> kSourceNotConnected = {{0, 0}, {1, 1}, {2, 2},  {3, 3},
                                                                  {4, 5}, {5, 4}, {6, 11}, {7, 12},
                                                                  {8, 13}};
// These reasons travel in the same NotConnectedToSourceEvent as those of the table above, so they
// take 6 to 10, which that table leaves free. Message 46 gives handler reason 4 and so event
// reason 9.
const std::map<std::int32_t, std::int32_t> kAdminServerNotConnected = {{0, 0}, {1, 6}, {2, 7},
                                                                       {3, 8}, {4, 9}, {5, 10}};
// Only 3 and 4 change places: message 17 passes 4 and is sent as 3, message 1 passes 3 and is sent
// as 4.
const std::map<std::int32_t, std::int32_t> kFileNotDownloaded = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 3},
                                                                 {5, 5}, {6, 6}, {7, 7}, {8, 8}};

}  // namespace

void DownloadProgress::OnFileDownloaded(const std::wstring& file) {
  observer_.OnEvent(std::make_shared<Events::ModuleDownloadedEvent>(runtimeTaskId_, file));
}

void DownloadProgress::OnFileNotDownloaded(const std::wstring& file, std::int32_t reason) {
  observer_.OnEvent(
      std::make_shared<Events::ModuleNotDownloadedEvent>(runtimeTaskId_, file, Lookup(kFileNotDownloaded, reason)));
}

void DownloadProgress::OnSourceSelected(const std::wstring& source) {
  observer_.OnEvent(std::make_shared<Events::SourceSelectedEvent>(runtimeTaskId_, source));
}

// The event built without a source text stands for the administration server, here and in
// OnAdminServerNotConnected.
void DownloadProgress::OnAdminServerSelected() {
  observer_.OnEvent(std::make_shared<Events::SourceSelectedEvent>(runtimeTaskId_));
}

void DownloadProgress::OnAdminServerNotConnected(std::int32_t reason) {
  observer_.OnEvent(
      std::make_shared<Events::NotConnectedToSourceEvent>(runtimeTaskId_, Lookup(kAdminServerNotConnected, reason)));
}

void DownloadProgress::OnSourceNotConnected(const std::wstring& source, std::int32_t reason) {
  observer_.OnEvent(std::make_shared<Events::NotConnectedToSourceEvent>(runtimeTaskId_, source,
                                                                        Lookup(kSourceNotConnected, reason)));
}

// In use from the start of a task until an install phase begins. The numbers it passes are handler
// reasons, so they must match the keys of the tables above and not the event values. The second
// text of a message is not used.
class DownloadJournal::DownloadMessageHandler final : public MessageHandler {
 public:
  explicit DownloadMessageHandler(DownloadObserver& progress) : progress_(progress) {}

  void Handle(int code, const std::wstring& first, const std::wstring& /*second*/) override {
    switch (code) {
      case 1: return progress_.OnFileNotDownloaded(first, 3);
      case 2: return progress_.OnFileNotDownloaded(first, 1);
      case 3:
      case 6: return progress_.OnFileNotDownloaded(first, 2);
      case 17: return progress_.OnFileNotDownloaded(first, 4);
      case 53:
        // The index does not verify with the update key: named as a file
        // that does not match, and kept as the run's failed object.
        progress_.OnFileNotDownloaded(first, 4);
        return progress_.OnIndexNotSigned(first);
      case 18: return progress_.OnFileNotDownloaded(first, 5);
      case 22: return progress_.OnFileNotDownloaded(first, 6);
      case 27:
      case 28: return progress_.OnFileNotDownloaded(first, 0);
      case 29: return progress_.OnFileNotDownloaded(first, 7);
      case 30: return progress_.OnFileNotDownloaded(first, 8);
      case 31:
      case 40: return progress_.OnSourceNotConnected(first, 3);
      case 32: return progress_.OnSourceNotConnected(first, 2);
      case 33: return progress_.OnSourceNotConnected(first, 1);
      case 38: return progress_.OnSourceNotConnected(first, 5);
      case 39: return progress_.OnSourceNotConnected(first, 7);  // a source folder that does not exist
      // The flag tells a missing key (52) from other configuration failures (15).
      // UpdateTask::OnCompleted asks for both the name and the flag when it words the error.
      case 15: return progress_.OnConfigurationFailed(first, false);
      case 52: return progress_.OnConfigurationFailed(first, true);  // the update key does not exist
      case 41: return progress_.OnSourceNotConnected(first, 4);
      case 42: return progress_.OnSourceNotConnected(first, 6);
      case 43: return progress_.OnAdminServerNotConnected(1);
      case 44: return progress_.OnAdminServerNotConnected(2);
      case 34:
      case 45:
      case 47:
      case 48: return progress_.OnAdminServerNotConnected(3);
      case 46: return progress_.OnAdminServerNotConnected(4);
      case 49:
      case 50:
      case 51: return progress_.OnAdminServerNotConnected(5);
      case 100: return progress_.OnSourceSelected(first);
      case 101: return progress_.OnAdminServerSelected();
      case 103: return progress_.OnDownloadStarted(first);
      case 104: return progress_.OnFileDownloaded(first);
      case 9:
        // Sources that stand for none (the default ones, not set), named by
        // where they are set; a run that names nothing says nothing here.
        if (!first.empty()) progress_.OnSourceNotConnected(first, 8);
        return;
      // Known codes with nothing to report. They are listed so that they do not reach the default
      // and its log line.
      case 10:
      case 19:
      case 35:
      case 36:
      case 102:
      case 116:
      case 118: return;
      default:
        NORVA_LOG_TEXT(GetLogger_wp(), 400, "Unexpected download message code received: " << code);
    }
  }

 private:
  DownloadObserver& progress_;
};

// Takes over when an install or retranslation phase starts. A code can map to another reason than
// in the download handler: 18 gives 4 here and 5 there. These reasons go to the observer without a
// table lookup.
class DownloadJournal::UpdateMessageHandler final : public MessageHandler {
 public:
  explicit UpdateMessageHandler(UpdateObserver& observer) : observer_(observer) {}

  void Handle(int code, const std::wstring& first, const std::wstring&) override {
    switch (code) {
      case 1: return observer_.OnFileNotInstalled(first, 3);
      case 2: return observer_.OnFileNotInstalled(first, 1);
      case 3: return observer_.OnFileNotInstalled(first, 2);
      case 18: return observer_.OnFileNotInstalled(first, 4);
      case 27: return observer_.OnFileNotInstalled(first, 0);
      case 105: return observer_.OnFileInstalled(first);
      case 107: return observer_.OnFileUpdated(first);
      case 19:
      case 35: return;
      default:
        NORVA_LOG_TEXT(GetLogger_wp(), 400, "Unexpected update message code received: " << code);
    }
  }

 private:
  UpdateObserver& observer_;
};

DownloadJournal::~DownloadJournal() = default;

// A start message only replaces the handler and is not passed on to it. Messages that come before
// the first start find no handler and are dropped.
void DownloadJournal::publishMessage(int code, const std::wstring& first, const std::wstring& second) {
  if (code == VRUPD::kMsgTaskStarted) {
    handler_ = std::make_unique<DownloadMessageHandler>(progress_);
  } else if (code == VRUPD::kMsgUpdateInstallStarted || code == VRUPD::kMsgRetranslationInstallStarted) {
    handler_ = std::make_unique<UpdateMessageHandler>(observer_);
  } else if (handler_) {
    handler_->Handle(code, first, second);
  }
}

// The object is not deleted, so a trace call made while other statics are being destroyed still
// finds it.
DownloadLog& DownloadLog::Instance() {
  // Created on first use (thread-safe) and kept to process exit.
  static DownloadLog* const log = new DownloadLog();
  return *log;
}

void DownloadLog::trace(const char* format, std::va_list args) {
  const std::string text = makeTraceMessageFromEllipsis(format, args);
  NORVA_LOG_TEXT(GetLogger_updater(), 400, text);
}

}  // namespace Tarsk::WP
