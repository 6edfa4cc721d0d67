// How the updater reads files of a source: over HTTP(S) with libcurl, or
// from a folder. Internal to the updater.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/updater/updater.h"

namespace VRUPD::detail {

// Receives a file's bytes; false stops the transfer.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(const char* data, std::size_t size) = 0;
};

struct FetchResult {
  int code = kSuccess;
  std::string text;  // what failed, for the trace and the journal
  bool larger = false;  // the file is larger than the most it may be
};

// Asked at least once a second during a transfer; true ends it with kCancelled.
using CancelQuery = std::function<bool()>;

class Transport {
 public:
  virtual ~Transport() = default;
  // The file at `relative` (plain names joined by "/") below the source, of
  // at most `maxSize` bytes. A file that is larger fails with kDownloadError
  // before more than `maxSize` bytes reach the sink.
  virtual FetchResult Fetch(const std::wstring& relative, std::uint64_t maxSize, Sink& sink) = 0;
};

// `url` without the user name and password it may carry ("user:secret@"),
// for journals and traces.
std::wstring Displayable(const std::wstring& url);
std::string Displayable(const std::string& url);

// The transport of `url` (http://, https://, file:// or an absolute folder);
// null with the reason in `error` for anything else.
std::unique_ptr<Transport> OpenTransport(const Path& url, const UpdaterConfiguration& config, bool useProxy,
                                         CancelQuery cancel, FetchResult& error);

}  // namespace VRUPD::detail
