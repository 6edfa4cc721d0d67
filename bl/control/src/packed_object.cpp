/*
 * Builds a folder holding one stored object, its two description texts and a cabinet of the three,
 * and gives it to the client that asked. PackStoredObject drives the work: it makes the private
 * folder and an empty cabinet, has the store restore the object, writes the texts with WriteNew,
 * fills the cabinet with WriteCabinet and changes the owner before it reports the path. The
 * helpers throw or return false, and PackStoredObject turns that into a status code and removes
 * the folder. The steps meet only in that folder, so WriteCabinet must come after the files it
 * reads.
 */
#include "packed_object.h"

#include <fcntl.h>
#include <libgcab.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "platform/fd.h"
#include "platform/io.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "platform/types.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/qb/error.h"

namespace Tarsk::BL::control_detail {

namespace {

namespace fs = std::filesystem;

constexpr std::int16_t kNoSuchObject = 317;
constexpr std::int16_t kNotWritten = 322;
constexpr std::int16_t kNotCreated = 326;

#define PACK_LOG(...) NORVA_LOG(GetServiceLogger(), logging::levels::error, "IRpcBLControl_GetQBPackedFile", __VA_ARGS__)

// Gives back one reference. GLib objects are counted, so the object itself goes when its last
// holder lets go.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Owns the GError a GLib call may set. GLib wants the pointer null on entry, so WriteCabinet takes
// a fresh holder for each call.
struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string Text() const { return error ? error->message : "unknown error"; }
};

// A file of the folder, created new (never through a link); false with
// errno on failure.
bool WriteNew(const fs::path& file, const std::string& content) {
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !platform::io::WriteAll(fd.get(), content)) return false;
  // Closed explicitly because a write error may surface only at close. Close returns the error
  // number, which goes into errno because PackStoredObject prints errno when WriteNew fails.
  if (const int err = fd.Close()) {
    errno = err;
    return false;
  }
  return true;
}

// Formats the date as UTC in the C library's current locale. A zero, negative or unrepresentable
// date gives an empty text, so the AVBasesDate line is still written but has no value.
std::string BasesDateText(std::int64_t date) {
  if (date <= 0) return {};
  const std::time_t t = static_cast<std::time_t>(date);
  std::tm utc{};
  if (!::gmtime_r(&t, &utc)) return {};
  char text[128];
  // strftime returns 0 when the text does not fit, and the buffer's content is then undefined, so
  // n decides whether it is used.
  const std::size_t n = std::strftime(text, sizeof text, "%c", &utc);
  return n > 1 ? std::string(text, n) : std::string();
}

// The cabinet writer leaves the header's set identifier 0; a packed object
// carries 0x5256 ("VR"). The header has no checksum, so the two bytes are
// written in place after checking the signature.
void SetCabinetSetId(const fs::path& cabinet) {
  constexpr std::streamoff kSetIdOffset = 32;
  // Opening for reading and writing keeps the existing content; opening for writing alone would
  // empty the cabinet.
  std::fstream file(cabinet, std::ios::in | std::ios::out | std::ios::binary);
  char signature[4] = {};
  if (!file.read(signature, sizeof signature) || std::string_view(signature, 4) != "MSCF")
    throw std::runtime_error("the cabinet has no cabinet header");
  // Low byte first: 0x5256 is stored as 0x56, 0x52.
  const char setId[2] = {0x56, 0x52};
  // The seek is also what lets the stream change from reading to writing. The flush makes a write
  // error show here, where it can still be thrown, and not in the destructor.
  if (!file.seekp(kSetIdOffset) || !file.write(setId, sizeof setId) || !file.flush())
    throw std::runtime_error("cannot write the cabinet's set identifier");
}

// The cabinet "object.cab" in `folder` with the files in this order.
void WriteCabinet(const fs::path& folder, const std::vector<std::string>& names) {
  GPtr<GCabCabinet> cabinet(gcab_cabinet_new());
  GPtr<GCabFolder> cabFolder(gcab_folder_new(GCAB_COMPRESSION_MSZIP));
  for (const std::string& name : names) {
    // The entry gets the bare name, while its content is read from the full path inside the
    // folder.
    GPtr<GFile> source(g_file_new_for_path((folder / name).c_str()));
    GPtr<GCabFile> file(gcab_file_new_with_file(name.c_str(), source.get()));
    GErrorHolder error;
    if (!gcab_folder_add_file(cabFolder.get(), file.get(), FALSE, nullptr, &error.error))
      throw std::runtime_error("cannot add " + name + " to the cabinet: " + error.Text());
  }
  GErrorHolder error;
  if (!gcab_cabinet_add_folder(cabinet.get(), cabFolder.get(), &error.error))
    throw std::runtime_error("cannot make the cabinet: " + error.Text());
  GPtr<GFile> target(g_file_new_for_path((folder / "object.cab").c_str()));
  GErrorHolder openError;
  // PackStoredObject has already made an empty object.cab, so the file is replaced: no etag to
  // compare, no backup copy, access for the owner alone.
  GPtr<GFileOutputStream> out(g_file_replace(target.get(), nullptr, FALSE, G_FILE_CREATE_PRIVATE, nullptr,
                                             &openError.error));
  if (!out) throw std::runtime_error("cannot create the cabinet: " + openError.Text());
  GErrorHolder writeError;
  if (!gcab_cabinet_write_simple(cabinet.get(), G_OUTPUT_STREAM(out.get()), nullptr, nullptr, nullptr,
                                 &writeError.error))
    throw std::runtime_error("cannot write the cabinet: " + writeError.Text());
  GErrorHolder closeError;
  // Closed explicitly to learn of a failed flush, and before SetCabinetSetId opens the same file
  // by its path.
  if (!g_output_stream_close(G_OUTPUT_STREAM(out.get()), nullptr, &closeError.error))
    throw std::runtime_error("cannot close the cabinet: " + closeError.Text());
  SetCabinetSetId(folder / "object.cab");
}

}  // namespace

std::wstring FullHomePath(const qb::object& row) {
  // Adds a slash only where one is missing: "/home/a" and "/home/a/" with the name "x" both give
  // "/home/a/x", and an empty path gives "x".
  if (row.path.empty() || row.path.back() == L'/' || row.path.back() == L'\\') return row.path + row.name;
  return row.path + L"/" + row.name;
}

const char* ObjectStatusName(std::int32_t status) {
  switch (status) {
    case 100: return "ByUser";
    case 103: return "FalseAlarm";
    case 104: return "Infected";
    case 105: return "Warning";
    case 106: return "Suspicious";
    case 110: return "Cured";
    default: return "Unknown";
  }
}

std::string OsDescription() {
  std::string name;
  // If the file cannot be opened the loop ends at once and the name stays empty. There is no
  // break, so the last PRETTY_NAME line counts.
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=". One pair of matching quotes is then taken off; the size
    // check keeps a lone quote from counting as both ends.
    name = line.substr(12);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
      name = name.substr(1, name.size() - 2);
  }
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    const std::string kernel = std::string(uts.sysname) + " " + uts.release + " " + uts.machine;
    // Gives, for example, "Debian (Linux 6.1 x86_64)", or the kernel part alone when no name was
    // found.
    name = name.empty() ? kernel : name + " (" + kernel + ")";
  }
  return name.empty() ? "Linux" : name;
}

std::int16_t PackStoredObject(QBStorage& store, const QB::Caller& caller, std::int64_t id,
                              const PackedObjectSource& source, std::wstring& path) {
  const char* temp = std::getenv("TMPDIR");
  // Only an absolute TMPDIR is taken. An unset, empty or relative one gives /tmp, so the place
  // does not depend on the working directory.
  const fs::path base = temp && *temp == '/' ? fs::path(temp) : fs::path("/tmp");
  const fs::path folder = base / ("{" + platform::text::UuidToString(platform::Uuid::Create()) + "}");
  // Private to the service until it is handed over, so nobody can put a
  // link where a file of it is written.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    PACK_LOG("could not create temporary folder: " << std::strerror(errno) << " '" << folder.string() << "'");
    return kNotCreated;
  }
  const fs::path cabinet = folder / "object.cab";
  // Made before the store is asked for anything, so a folder that cannot take a file is answered
  // with 326. The cleanup is spelled out here because fail is defined only below.
  if (!WriteNew(cabinet, {})) {
    PACK_LOG("could not create file: " << std::strerror(errno) << " '" << cabinet.string() << "'");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return kNotCreated;
  }
  // Removes the folder with whatever it holds and passes the status through. The error_code
  // overload keeps a failed removal from replacing the status that is being returned.
  auto fail = [&](std::int16_t status) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
  };
  try {
    qb::object row;
    if (!store.GetObject(id, row)) return fail(kNoSuchObject);
    const std::string uuid = platform::text::ToUtf8(row.uuid);
    // The uuid names both the object file and its description, which ties the two together inside
    // the cabinet.
    const std::string content = uuid + ".vrq";
    std::wstring conflict;
    // The object file as stored: its content stays scrambled inside the cabinet.
    if (!store.Restore(id, platform::text::FromUtf8((folder / content).string()), QB::restore::kNoOverwrite,
                       QB::restore::kGivenPath, true, conflict))
      return fail(kNotWritten);

    const std::string sysInfo = "[Info]\r\nOsVersion=" + OsDescription() +
                                "\r\nProductName=" + platform::text::ToUtf8(source.productName) +
                                "\r\nProductVersion=" + platform::text::ToUtf8(source.productVersion) +
                                "\r\nAVBasesDate=" + BasesDateText(source.basesDate) + "\r\n";
    const std::string objectInfo = "[General]\r\nObjectName=" + platform::text::ToUtf8(FullHomePath(row)) +
                                   "\r\nThreatName=" + platform::text::ToUtf8(row.virname) +
                                   "\r\nObjectStatus=" + ObjectStatusName(row.status) + "\r\n";
    if (!WriteNew(folder / "SysInfo.txt", sysInfo) || !WriteNew(folder / (uuid + ".txt"), objectInfo))
      throw std::runtime_error(std::string("cannot write the description: ") + std::strerror(errno));
    WriteCabinet(folder, {"SysInfo.txt", uuid + ".txt", content});

    // The caller takes the folder over: it is theirs to read and remove.
    if (caller) {
      // The files change owner while the folder's 0700 mode still keeps the caller out, and the
      // folder goes last. Handing it over first would let the caller swap an entry before its
      // lchown. Without a caller everything stays with the service's account.
      for (const char* name : {"SysInfo.txt", "object.cab"})
        if (::lchown((folder / name).c_str(), caller->uid, caller->gid) != 0) throw std::runtime_error("chown");
      for (const std::string& name : {uuid + ".txt", content})
        if (::lchown((folder / name).c_str(), caller->uid, caller->gid) != 0) throw std::runtime_error("chown");
      if (::lchown(folder.c_str(), caller->uid, caller->gid) != 0) throw std::runtime_error("chown");
    }
    // Set only after the last step that can refuse, so a failure status never comes with the path
    // of a removed folder.
    path = platform::text::FromUtf8(cabinet.string());
    return 0;
  } catch (const QB::Error& e) {
    PACK_LOG(Quenta::ErrorText(e));
    // A store error with code 0 would read as success, so it becomes -1.
    return fail(e.Code() != 0 ? e.Code() : -1);
  } catch (const std::bad_alloc&) {
    PACK_LOG("Failed to allocate buffer");
    return fail(7);
  } catch (const std::exception& e) {
    PACK_LOG(Quenta::ErrorText(e));
    return fail(-1);
  }
}

}  // namespace Tarsk::BL::control_detail
