// The quarantine as an object system: objects by row identifier, each opened
// as a stream over the data stream of its object file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "objectfile.h"
#include "platform/filestream.h"
#include "platform/io.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "quenta/opl/query.h"
#include "quenta/util/impersonation.h"
#include "wp/logger.h"
#include "wp/qbaccess.h"

namespace Tarsk::QB {
namespace fs = platform::filestream;
namespace opl = Quenta::opl;
namespace marl = Quenta::marl;

namespace {

using Database = opl::schema_database<qb::schema>;

// What a CAvOS, its enumerators and their streams share.
struct Settings {
  // File paths are made by appending the uuid directly to this, so it has to end with a path
  // separator already.
  std::wstring folder;
  std::wstring databasePath;
  // The row identifiers in the order the enumerators walk them. The list is filled before the
  // settings are shared as const, so it does not change while enumerators and streams use it.
  std::vector<std::int64_t> ids;
  std::int32_t kind = kQuarantine;
  // Not owned. A stream calls it while it is being destroyed, so the observer must outlive the
  // last stream, not just the object system.
  AvOsObserver* observer = nullptr;
};

// The reference count every object of the object system has.
template <class Interface>
class CAvObject : public Interface {
 public:
  std::int32_t AddRef() override { return ++refs_; }
  std::int32_t Release() override {
    // The result of the decrement decides, and the member is not read again: once this reference
    // is given up, another thread may release the last one and delete the object.
    const std::int32_t left = --refs_;
    if (left <= 0) delete this;
    return left;
  }

 protected:
  ~CAvObject() override = default;

 private:
  // Starts at 1 for whoever creates the object, so a fresh pointer is handed out or adopted
  // without a further AddRef.
  std::atomic<std::int32_t> refs_{1};
};

[[noreturn]] void RaiseErrno(int err, std::uint32_t line) {
  throw Tarsk::Win32Error(platform::StatusFromErrno(err), "qb\\avsos", line);
}

// Tells two outcomes apart: a failing read raises, while a file that ends before `n` bytes gives
// false and leaves the meaning to the caller.
bool ReadAt(int fd, unsigned char* p, std::size_t n, std::uint64_t offset) {
  const ssize_t m = platform::io::ReadAllAt(fd, p, n, static_cast<off_t>(offset));
  if (m < 0) RaiseErrno(errno, __LINE__);
  return static_cast<std::size_t>(m) == n;
}

void WriteAt(int fd, const unsigned char* p, std::size_t n, std::uint64_t offset) {
  if (!platform::io::WriteAllAt(fd, p, n, static_cast<off_t>(offset))) RaiseErrno(errno, __LINE__);
}

class CAvStream final : public CAvObject<AVSTRM::IAVStream> {
 public:
  CAvStream(std::shared_ptr<const Settings> settings, qb::object row) : settings_(std::move(settings)), row_(std::move(row)) {
    const std::wstring path = settings_->folder + row_.uuid;
    // Opened for writing as well, since the plug-in may repair the object through this same
    // descriptor. O_NOFOLLOW refuses a symbolic link in place of the object file.
    fd_ = platform::UniqueFd(::open(platform::text::ToUtf8(path).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd_.get() < 0) {
      const int err = errno;
      NORVA_LOG(GetLogger_wp(), 100, "CAvStream", "could not open backuped file for scan operation: win32 error 0x"
                                                      << std::hex << platform::StatusFromErrno(err));
      throw std::runtime_error("could not open backuped file for scan operation");
    }
    // No other writer while the plug-in works on the object.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("the object file is in use");
    // Comes after the lock, so the layout is not read under another lock holder's changes. If it
    // throws, the destructor body does not run, nothing is deleted, and the descriptor member
    // still closes the file.
    Locate();
  }

  std::int32_t SetDeleteOnClose(std::int32_t mode) override {
    // Only a mark, and any mode other than 1 takes it back. The deletion itself waits for the last
    // Release, which runs Close.
    deleteOnClose_ = mode == 1;
    return 0;
  }

  std::int32_t Read(void* buffer, std::uint32_t size, std::uint32_t* done) override {
    try {
      // Cuts the request at the end of the content: with 1000 bytes of data and position 900, a
      // request for 200 reads 100. At or past the end it reads 0 bytes and still succeeds.
      const std::uint64_t n = position_ < dataSize_ ? std::min<std::uint64_t>(size, dataSize_ - position_) : 0;
      auto* p = static_cast<unsigned char*>(buffer);
      // The header has promised these bytes, so a short read here is an error and not the end of
      // the data.
      if (n && !ReadAt(fd_.get(), p, n, dataOffset_ + position_)) throw Tarsk::Win32Error(38, "qb\\avsos", __LINE__);
      // Scrambling depends on the position within the content, not on the file offset, so Read and
      // Write must pass the same position for the same byte.
      wpqb::ScrambleAt(p, n, position_);
      position_ += n;
      if (done) *done = static_cast<std::uint32_t>(n);
      return 0;
    } catch (const std::exception& e) {
      return Failed("could not read from file: win32 error 0x", e);
    }
  }

  std::int32_t Write(const void* buffer, std::uint32_t size, std::uint32_t* done) override {
    try {
      // Writing past the end grows the content first, which also fills a gap left by Seek. With
      // 100 bytes of data, position 150 and size 10, the content grows to 160 and bytes 100 to 149
      // read back as zeros. When other streams follow the data, Grow refuses and nothing is
      // written.
      if (position_ + size > dataSize_ && !Grow(position_ + size)) return 1;
      // ScrambleAt works in place and the caller's buffer is const, so the bytes are scrambled in
      // a copy.
      std::vector<unsigned char> scrambled(static_cast<const unsigned char*>(buffer),
                                           static_cast<const unsigned char*>(buffer) + size);
      wpqb::ScrambleAt(scrambled.data(), scrambled.size(), position_);
      WriteAt(fd_.get(), scrambled.data(), scrambled.size(), dataOffset_ + position_);
      position_ += size;
      if (done) *done = size;
      return 0;
    } catch (const std::exception& e) {
      return Failed("could not write to file: win32 error 0x", e);
    }
  }

  std::int32_t Seek(std::int64_t offset, std::int32_t origin, std::uint64_t* position) override {
    std::int64_t base = 0;
    if (origin == 1) base = static_cast<std::int64_t>(position_);
    else if (origin == 2) base = static_cast<std::int64_t>(dataSize_);
    else if (origin != 0) return 1;
    // A target beyond the end is accepted: Read then returns 0 bytes and Write fills the gap. A
    // negative target fails and leaves the position where it was.
    const std::int64_t target = base + offset;
    if (target < 0) {
      NORVA_LOG(GetLogger_wp(), 200, "CAvStream::Seek", "could not seek: win32 error 0x" << std::hex << 131);
      return 1;
    }
    position_ = static_cast<std::uint64_t>(target);
    if (position) *position = position_;
    return 0;
  }

  std::int32_t SetSize(std::uint64_t size) override {
    try {
      // Checked before the last-stream rule, so asking for the present size succeeds for a data
      // stream in the middle of the file too.
      if (size == dataSize_) return 0;
      if (!lastStream_) return 1;  // the content is followed by other streams
      if (size > dataSize_) return Grow(size) ? 0 : 1;
      // The data stream is the last one here, so cutting the file at its new end removes nothing
      // else. The position is not moved and may now lie past the end.
      if (::ftruncate(fd_.get(), static_cast<off_t>(dataOffset_ + size)) != 0) RaiseErrno(errno, __LINE__);
      SetDataSize(size);
      return 0;
    } catch (const std::exception& e) {
      return Failed("could not set new file size: win32 error 0x", e);
    }
  }

  std::int32_t GetSize(std::uint64_t* size) override {
    if (!size) return 1;
    *size = dataSize_;
    return 0;
  }

  std::int32_t GetName(wchar_t* buffer, std::uint32_t* length) override {
    if (!length) return 1;
    // Lengths count wchar_t units including the terminating null. A 5-character name needs 6: a
    // null buffer gets 6 and result 0, a buffer of 4 gets 6 and result 17, and nothing is copied
    // in either case.
    const auto need = static_cast<std::uint32_t>(row_.name.size() + 1);
    if (!buffer || *length < need) {
      const bool shortBuffer = buffer != nullptr;
      *length = need;
      return shortBuffer ? 17 : 0;
    }
    std::memcpy(buffer, row_.name.c_str(), need * sizeof(wchar_t));
    *length = need;
    return 0;
  }

  std::int32_t GetObjectRow(const qb::object** row) override {
    // The caller gets a pointer to the stream's own row, valid only while it holds a reference on
    // the stream.
    if (!row) return 1;
    *row = &row_;
    return 0;
  }

 private:
  // Close runs before the members are destroyed, so the descriptor and its lock are still held
  // while the rows and the file are removed.
  ~CAvStream() override { Close(); }

  // Finds the data stream among the object file's streams.
  void Locate() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) RaiseErrno(errno, __LINE__);
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    unsigned char header[fs::kHeaderSize];
    // Each stream is a header, a name and its content, one after another. A truncated or
    // inconsistent header ends the walk, which then raises as if there were no data stream.
    for (std::uint64_t at = 0; at < fileSize;) {
      if (!ReadAt(fd_.get(), header, sizeof header, at)) break;
      const fs::StreamHeader h = fs::DecodeHeader(header);
      const std::uint64_t content = at + fs::kHeaderSize + h.nameSize;
      // The content's start is compared first so that the subtraction cannot wrap. In a file of
      // 1000 bytes with content at 900, a stated size of 200 exceeds the remaining 100 and stops
      // the walk.
      if (h.nameSize > fs::kMaxNameSize || content > fileSize || h.size > fileSize - content) break;
      if (h.id == fs::kData) {
        headerOffset_ = at;
        dataOffset_ = content;
        dataSize_ = h.size;
        // Only a stream that ends exactly at the end of the file may change its length, because
        // nothing behind it would have to move.
        lastStream_ = content + h.size == fileSize;
        return;
      }
      at = content + h.size;
    }
    throw std::runtime_error("the object file holds no data stream");
  }

  void SetDataSize(std::uint64_t size) {
    unsigned char header[fs::kHeaderSize];
    // A short read sets no errno, so EIO is supplied for it.
    if (!ReadAt(fd_.get(), header, sizeof header, headerOffset_)) RaiseErrno(EIO, __LINE__);
    // The stored header is read back and only its size replaced, which keeps its other fields.
    // dataSize_ follows once the write has succeeded.
    fs::StreamHeader h = fs::DecodeHeader(header);
    h.size = size;
    fs::EncodeHeader(h, header);
    WriteAt(fd_.get(), header, sizeof header, headerOffset_);
    dataSize_ = size;
  }

  // Extends the content with zeros (scrambled, as all content is) up to
  // `size`; only the last stream of a file can grow.
  bool Grow(std::uint64_t size) {
    if (!lastStream_) return false;
    std::vector<unsigned char> piece(wpqb::kPiece);
    for (std::uint64_t at = dataSize_; at < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
      // Cleared again on every round, because scrambling has overwritten the zeros of the round
      // before.
      std::fill(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n), 0);
      wpqb::ScrambleAt(piece.data(), n, at);
      WriteAt(fd_.get(), piece.data(), n, dataOffset_ + at);
      at += n;
    }
    // The header takes the new size only after all the added content is written, so a failure
    // midway leaves the old size in force.
    SetDataSize(size);
    return true;
  }

  std::int32_t Failed(const char* text, const std::exception& e) {
    // Only a Win32Error carries a code; any other exception is logged with code 0 and its text.
    const auto* win32 = dynamic_cast<const Tarsk::Win32Error*>(&e);
    NORVA_LOG(GetLogger_wp(), 200, "CAvStream",
              text << std::hex << (win32 ? win32->code() : 0u) << " " << Quenta::ErrorText(e));
    return 1;
  }

  // Closing: the object file was never unscrambled on disk, so only a
  // deletion is left to do.
  void Close() {
    if (!deleteOnClose_) return;
    const std::int64_t id = row_.rowid;
    try {
      Quenta::security::ThreadImpersonation self(nullptr);
      Database db;
      db.open(settings_->databasePath);
      marl::transaction tx(db.connection());
      qb::attributes attributes;
      attributes.uuid = row_.uuid;
      db.erase_by_key(attributes);
      qb::object row = row_;
      db.erase_by_key(row);
      const std::wstring path = settings_->folder + row_.uuid;
      // The file goes after the rows are erased but before the commit, so a failed unlink can
      // still bring the rows back. A file that is already gone counts as deleted.
      if (::unlink(platform::text::ToUtf8(path).c_str()) != 0 && errno != ENOENT) {
        // Taken at once, before logging or the rollback can change errno.
        const auto code = static_cast<std::uint32_t>(platform::StatusFromErrno(errno));
        NORVA_LOG(GetLogger_wp(), 200, "CAvStream", "could not delete file: win32 error 0x" << std::hex << code << " '"
                                                                                           << path << "'");
        tx.rollback();
        NORVA_LOG(GetLogger_wp(), 400, "CAvStream", "could not delete object: '" << path << "' where id is " << std::dec
                                                                                << id << ", error=0x" << std::hex
                                                                                << code);
        if (settings_->observer) settings_->observer->AVStreamDeleteError(settings_->kind, row_, code);
        return;
      }
      tx.commit();
      // Told only after the commit, when both the rows and the file are gone.
      if (settings_->observer) settings_->observer->AVStreamDeleted(settings_->kind, row_);
    } catch (const std::exception& e) {
      // The exception ends here because Close runs from a destructor, where letting it out would
      // terminate the process.
      NORVA_LOG(GetLogger_wp(), 400, "CAvStream",
                "could not delete object: '" << Quenta::ErrorText(e) << "' where id is " << id);
    }
  }

  // Shared ownership lets a stream outlive the enumerator and the object system it came from.
  std::shared_ptr<const Settings> settings_;
  qb::object row_;
  platform::UniqueFd fd_;
  std::uint64_t headerOffset_ = 0;
  std::uint64_t dataOffset_ = 0;
  std::uint64_t dataSize_ = 0;
  bool lastStream_ = false;
  // Relative to dataOffset_, and allowed to exceed dataSize_.
  std::uint64_t position_ = 0;
  bool deleteOnClose_ = false;
};

class CAvObjEnum final : public CAvObject<AVSTRM::IAVObjEnum> {
 public:
  explicit CAvObjEnum(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

  std::int32_t Next() override {
    if (!started_) {
      // A new enumerator stands before the first object: the first Next only makes ids[0] current,
      // and later calls advance. OpenStream and GetObjectSize fail until it has been called.
      started_ = true;
      return settings_->ids.empty() ? 1 : 0;
    }
    if (position_ >= settings_->ids.size()) return 1;
    ++position_;
    return 0;
  }

  std::int32_t OpenStream(AVSTRM::IAVStream** stream) override {
    if (!stream || !Current()) return 1;
    const std::int64_t id = settings_->ids[position_];
    try {
      Quenta::security::ThreadImpersonation self(nullptr);
      qb::object row;
      // The identifiers were listed earlier, so a row may have been deleted since. That, a locked
      // file or one without a data stream all end as result 1, with `*stream` left unset.
      if (!FindRow(id, row)) throw std::runtime_error("no such object");
      *stream = new CAvStream(settings_, std::move(row));
      return 0;
    } catch (const std::exception& e) {
      NORVA_LOG(GetLogger_wp(), 400, "CAvObjEnum",
                "could not retreive object by id: '" << Quenta::ErrorText(e) << "' where id is " << id);
      return 1;
    }
  }

  std::int32_t GetObjectSize(std::uint64_t* size) override {
    if (!size || !Current()) return 1;
    try {
      qb::object row;
      // The size comes from the database row, so the object file is neither opened nor locked for
      // it.
      if (!FindRow(settings_->ids[position_], row)) return 1;
      *size = row.size;
      return 0;
    } catch (const std::exception&) {
      return 1;
    }
  }

 private:
  bool Current() const { return started_ && position_ < settings_->ids.size(); }
  bool FindRow(std::int64_t id, qb::object& row) const {
    const auto& rowid = opl::record_mapping<qb::object>::instance().field("rowid");
    return opl::query<qb::object>(settings_->databasePath).where(opl::equal<std::int64_t>(rowid, id)).try_top(row);
  }

  std::shared_ptr<const Settings> settings_;
  std::size_t position_ = 0;
  bool started_ = false;
};

class CAvOS final : public CAvObject<AVSTRM::IAVOS> {
 public:
  explicit CAvOS(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

  std::int32_t CreateEnum(AVSTRM::IAVObjEnum** enumerator) override {
    // An empty list is refused here. Otherwise each call makes a new enumerator with its own
    // position over the same list.
    if (!enumerator || settings_->ids.empty()) return 1;
    *enumerator = new CAvObjEnum(settings_);
    return 0;
  }

 private:
  std::shared_ptr<const Settings> settings_;
};

// Returned non-const so that the caller can still fill in the identifiers before handing it to
// CAvOS, which keeps it as const.
std::shared_ptr<Settings> SettingsOf(Storage& store, AvOsObserver* observer) {
  auto settings = std::make_shared<Settings>();
  settings->folder = store.StorageFolder();
  settings->databasePath = store.DatabasePath();
  settings->kind = store.Kind();
  settings->observer = observer;
  return settings;
}

}  // namespace

component::framework::RefPtr<AVSTRM::IAVOS> CreateObjectSystem(Storage& store, std::vector<std::int64_t> ids,
                                                              AvOsObserver* observer) {
  auto settings = SettingsOf(store, observer);
  // The identifiers are not checked against the store; one without a row shows up only when its
  // stream or size is asked for.
  settings->ids = std::move(ids);
  // Adopts the reference the new object starts with; adding another would keep it from ever being
  // deleted.
  return component::framework::AdoptRef<AVSTRM::IAVOS>(new CAvOS(std::move(settings)));
}

component::framework::RefPtr<AVSTRM::IAVOS> CreateObjectSystemOfAll(Storage& store, AvOsObserver* observer) {
  auto settings = SettingsOf(store, observer);
  auto all = store.GetAllIds(L"");
  // Collects the identifiers once, so objects stored after this call are not part of the object
  // system.
  for (; !all->IsEnd(); all->MoveNext()) {
    std::int64_t id = 0;
    all->Current(id);
    settings->ids.push_back(id);
  }
  return component::framework::AdoptRef<AVSTRM::IAVOS>(new CAvOS(std::move(settings)));
}

}  // namespace Tarsk::QB
