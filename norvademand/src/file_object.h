// A scanned file as the engine object of a request: the descriptor it was
// scanned through (owned, closed with the object) and its path.
#pragma once

#include <atomic>
#include <string>

#include "norvademand/engine_object.h"
#include "platform/fd.h"

namespace norvademand::ods {

class FileObject final : public IEngineObject {
 public:
  // One reference for the caller.
  FileObject(platform::UniqueFd fd, std::wstring path) : fd_(std::move(fd)), path_(std::move(path)) {}

  std::int32_t AddRef() override { return ++refs_; }
  std::int32_t Release() override;
  std::int32_t GetNativeFileName(wchar_t* buffer, std::uint32_t* length) override;
  std::int32_t GetFileName(wchar_t* buffer, std::uint32_t* length) override;
  std::int64_t GetSize() override;
  std::int64_t Read(std::uint64_t offset, void* buffer, std::uint32_t size) override;
  int GetDescriptor() override { return fd_.get(); }

 private:
  ~FileObject() override = default;

  platform::UniqueFd fd_;
  std::wstring path_;
  std::atomic<std::int32_t> refs_{1};
};

// Copies `text` with its terminator into `buffer` of `*length` characters:
// 17 and the need in `*length` when it does not fit (also for no buffer).
std::int32_t CopyName(const std::wstring& text, wchar_t* buffer, std::uint32_t* length);

}  // namespace norvademand::ods
