// The parameter records the worker hands to a component, the object contexts
// a component keeps per scan-area rule, the action lookup for a verdict and
// the enumerations with their names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/task.h"

namespace CLTASK {

// An owning (by default) array of item pointers.
template <typename T>
class CPArray {
 public:
  CPArray() = default;
  virtual ~CPArray() { RemoveAll(); }
  CPArray(const CPArray&) = delete;
  CPArray& operator=(const CPArray&) = delete;

  // Takes the item (and, when the array owns its items, its ownership).
  void Push(T* item) {
    if (items_.size() == items_.capacity()) items_.reserve(items_.capacity() + (grow_step ? grow_step : 1));
    items_.push_back(item);
  }
  void Push(std::unique_ptr<T> item) { Push(item.release()); }
  void RemoveAll() {
    if (owns_items)
      for (T* item : items_) delete item;
    items_.clear();
  }
  std::uint32_t Count() const { return static_cast<std::uint32_t>(items_.size()); }
  std::uint32_t Capacity() const { return static_cast<std::uint32_t>(items_.capacity()); }
  T* operator[](std::uint32_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  bool owns_items = true;
  std::uint16_t grow_step = 1;

 private:
  std::vector<T*> items_;
};

}  // namespace CLTASK

// A list of wide strings kept as one buffer: each string with its terminator,
// then one more terminator. An empty list is two zero characters.
class CMultiString {
 public:
  CMultiString() : buffer_{0, 0} {}
  explicit CMultiString(const std::vector<std::wstring>& entries);

  void Append(const std::wstring& entry);
  void Clear() { buffer_ = {0, 0}, count_ = 0; }
  // Characters including every terminator.
  std::uint32_t Length() const { return static_cast<std::uint32_t>(buffer_.size()); }
  std::uint32_t Count() const { return count_; }
  std::vector<std::wstring> Entries() const;
  const wchar_t* data() const { return buffer_.data(); }
  friend bool operator==(const CMultiString& a, const CMultiString& b) { return a.buffer_ == b.buffer_; }

 private:
  void Recount();
  std::vector<wchar_t> buffer_;
  std::uint32_t count_ = 0;
};

// Enumerations with the names the dump prints.
namespace component::names {
struct Entry {
  std::int32_t value;
  const char* name;
};
// Looks `value` up (first match); "%#x" of the value when absent.
std::string Lookup(const Entry* table, std::size_t size, std::int32_t value);
template <std::size_t N>
std::string Lookup(const Entry (&table)[N], std::int32_t value) {
  return Lookup(table, N, value);
}
extern const Entry kObjectTypes[26];
extern const Entry kScanTypes[4];
extern const Entry kDetectTypes[12];
extern const Entry kCertainties[4];
extern const Entry kActions[8];
extern const Entry kHsmActions[3];
extern const Entry kHsmClientTypes[3];
extern const Entry kAccessModes[5];
}  // namespace component::names

namespace CLTASK {

enum eObjectType : std::uint32_t {
  NORVA_OT_DUMMY = 0,
  NORVA_OT_MYCOMPUTER = 1,
  NORVA_OT_FIXED_DRIVES = 2,
  NORVA_OT_REMOVABLE_DRIVES = 3,
  NORVA_OT_REMOTE_DRIVES = 4,
  NORVA_OT_DRIVE = 5,
  NORVA_OT_FOLDER = 6,
  NORVA_OT_FILE = 7,
  NORVA_OT_MEMORY = 8,
  NORVA_OT_STARTUP = 9,
  NORVA_OT_MAI = 10,
  NORVA_OT_SHARED_FOLDERS = 11,
  NORVA_OT_EXTERNAL_OBJ = 12,
  NORVA_OT_EXTERNAL_OBJENUM = 13,
  NORVA_OT_EXTERNAL_OBJOS = 14,
  NORVA_OT_CHECK_INTEGRITY = 15,
  NORVA_OT_CHECK_INTEGRITY_DATA = 16,
  NORVA_OT_SCRIPT = 17,
  NORVA_OT_WEBTRAFFIC = 18,
  NORVA_OT_MAILTRAFFIC = 19,
  NORVA_OT_URL = 20,
  NORVA_OT_FS_OBJECT = 21,
  NORVA_OT_NETAPPFILER = 22,
  NORVA_OT_BUDDY = 23,
  NORVA_OT_SELFMEMORY = 24,
  NORVA_OT_ACTIVE_THREATS = 25,
};

enum eScanType : std::uint32_t {
  SCAN_TYPE_ALL_INFECTABLE = 0,
  SCAN_TYPE_ALL = 1,
  SCAN_TYPE_BY_MASK = 2,
  SCAN_TYPE_ALL_INFECTABLE_EXT = 3,
};

// Detect types and certainties as the action tables name them.
enum eDetectType : std::uint32_t {
  CC_DT_ANY = 300,
  CC_DT_UNDEFINED = 301,
  CC_DT_VIRWARE = 302,
  CC_DT_TROJWARE = 303,
  CC_DT_MALWARE = 304,
  CC_DT_ADWARE = 305,
  CC_DT_PORNWARE = 306,
  CC_DT_RISKWARE = 307,
  CC_DT_XFILES = 308,
  CC_DT_SOFTWARE = 309,
  CC_DT_UNDETECT = 310,
  CC_DT_VULNERABILITY = 320,
};
enum eCertainty : std::uint32_t { CC_DS_ANY = 450, CC_DS_SURE = 451, CC_DS_WARNING = 452, CC_DS_SUSPICION = 453 };
enum eAction : std::uint32_t {
  ACT_INFACT_SKIP = 0,
  ACT_INFACT_ASK = 1,
  ACT_INFACT_REPONLY = 2,
  ACT_INFACT_DISINF = 3,
  ACT_INFACT_DELETE = 4,
  ACT_INFACT_RECOMENDED = 5,
  ACT_INFACT_QUARANTINE = 6,
  ACT_INFACT_POSTPONE = 7,
};

// Bits of ObjectOptions::flags.
namespace object_flags {
inline constexpr std::uint32_t kRemovableDrives = 1u << 0, kFixedDrives = 1u << 1, kNetworkDrives = 1u << 2,
                               kProcessMemory = 1u << 3, kMemory = 1u << 4, kStartupObjects = 1u << 5,
                               kMailSystems = 1u << 6, kSectors = 1u << 7, kFiles = 1u << 9,
                               kFirstLevelFilesOnly = 1u << 10, kNotRecursive = 1u << 11, kStreams = 1u << 12,
                               kExcludeByMask = 1u << 13, kExcludeByVerdict = 1u << 14;
}
// Bits of the content-flags record's flags word.
namespace content_flags {
inline constexpr std::uint32_t kPacked = 1u << 0, kArchived = 1u << 1, kSfxArchives = 1u << 2, kMailBases = 1u << 3,
                               kPlainMail = 1u << 4, kOle = 1u << 5, kCodeAnalyzer = 1u << 6;
}

struct CActionOnDetectCertainty {
  std::uint32_t certainty = CC_DS_ANY;
  std::uint32_t first_action = ACT_INFACT_SKIP;
  std::uint32_t second_action = ACT_INFACT_SKIP;
};

class CActionOnDetectType {
 public:
  std::uint32_t detect_type = CC_DT_ANY;
  CPArray<CActionOnDetectCertainty> certainties;
};

class CActionsContainer : public CPArray<CActionOnDetectType> {
 public:
  void CopyFrom(const CActionsContainer& other);
};

struct ContentFlags {
  std::uint32_t first = 0;  // the scan type
  std::uint32_t flags = 0;  // content_flags bits
};

struct ObjectOptions {
  std::uint32_t scan_type = SCAN_TYPE_ALL_INFECTABLE;
  std::uint32_t content_bits = 0;
  std::uint32_t flags = 0;
  std::uint32_t hsm_action = 0;
  std::uint32_t hsm_recently_touched = 0;
  std::uint32_t hsm_no_recall = 0;
  std::uint32_t hsm_touched_days = 0;
  CActionsContainer actions;
  std::uint32_t enable_delete_archives = 0;
  std::uint32_t size_limit = 0;
  std::uint32_t time_limit = 0;
  CMultiString include_masks;
  CMultiString exclude_masks;
  CMultiString exclude_verdicts;
  CMultiString exclude_process_names;
  std::uint32_t scan_unchanged = 0;
  std::unique_ptr<ContentFlags> content;  // may be null
  std::int32_t use_emulation = 0;
  std::uint32_t emulation_level = 0;
  std::int32_t signature_verification = 0;

  ObjectOptions() = default;
  ObjectOptions(const ObjectOptions& other) { CopyFrom(other); }
  ObjectOptions& operator=(const ObjectOptions& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  void CopyFrom(const ObjectOptions& other);
};

// One scan-area rule.
class CObjectToScan {
 public:
  CObjectToScan() = default;
  // Deep copy; the external object is shared with AddRef.
  CObjectToScan(const CObjectToScan& other);
  CObjectToScan& operator=(const CObjectToScan& other);
  virtual ~CObjectToScan();

  std::uint32_t process = 0;  // the rule is active
  std::uint32_t object_type = NORVA_OT_DUMMY;
  std::wstring object_name;
  ITUNKN::IVUnknown* external_object = nullptr;
  ObjectOptions options;
  std::uint32_t object_uid = 0;
  std::uint32_t use_masks = 0;
  std::uint32_t use_streams = 0;
  std::uint32_t use_checker = 0;
  std::uint32_t use_checker_in_archives = 0;
  std::uint32_t use_task_restoration = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t final_value = 0;

  void SetExternalObject(ITUNKN::IVUnknown* object);
};

class CObjectToScanContainer : public CPArray<CObjectToScan> {};

struct CTrustedZoneObject {
  std::uint32_t object_type = NORVA_OT_DUMMY;
  CMultiString masks;
  CMultiString verdicts;
};
class CTrustedZoneObjectsContainer : public CPArray<CTrustedZoneObject> {};

}  // namespace CLTASK

namespace CLCORE {
struct CTrustedProcessObject {
  std::wstring path;
  std::vector<std::uint8_t> hash;
  std::uint32_t hash_kind = 0;
};
class CTrustedProcesses : public CLTASK::CPArray<CTrustedProcessObject> {};
struct CAccessingEntity {
  std::wstring machine;
  std::wstring user;
};
class CAccessingEntities : public CLTASK::CPArray<CAccessingEntity> {};
}  // namespace CLCORE

namespace CLTASK {

// The trusted lists of a parameter record; either part may be null.
class CTrustedZoneHolder {
 public:
  std::unique_ptr<CTrustedZoneObjectsContainer> zone;
  std::unique_ptr<CLCORE::CTrustedProcesses> processes;
};

// The parameter record. Its size tells the kinds apart.
class CProtectionTask {
 public:
  CProtectionTask() = default;
  CProtectionTask(const CProtectionTask&) = delete;
  CProtectionTask& operator=(const CProtectionTask&) = delete;
  virtual ~CProtectionTask() = default;
  virtual std::uint32_t Size() const { return 56; }
  // A deep copy of the whole record (the worker's rules included).
  virtual std::unique_ptr<CProtectionTask> Clone() const;

  CObjectToScanContainer objects;
  std::uint32_t hsm_enabled = 0;
  std::uint32_t hsm_client_type = 0;
  std::vector<std::uint32_t> reparse_tags;
  std::unique_ptr<CTrustedZoneHolder> trusted;

 protected:
  // Copies this part of `other` (rules included).
  void CopyBaseFrom(const CProtectionTask& other);
};

}  // namespace CLTASK

namespace CLSCRTASK {
class CSCRProtectionTask : public CLTASK::CProtectionTask {
 public:
  std::unique_ptr<CLTASK::CProtectionTask> Clone() const override;
};
}  // namespace CLSCRTASK

namespace CLODSTASK {
class CODSProtectionTask : public CLTASK::CProtectionTask {
 public:
  std::uint32_t Size() const override { return 84; }
  std::unique_ptr<CLTASK::CProtectionTask> Clone() const override;
  std::uint32_t use_task_counter = 1;
  std::uint32_t second_word = 0;
  std::uint32_t max_system_busy_level = 0;
  std::uint32_t max_cpu_busy_level = 0;
  std::vector<std::wstring> not_deletable_processes;
};
}  // namespace CLODSTASK

namespace CLTMTASK {
class CTMProtectionTask : public CLTASK::CProtectionTask {
 public:
  std::uint32_t Size() const override { return 68; }
  std::unique_ptr<CLTASK::CProtectionTask> Clone() const override;
  std::uint32_t anti_phishing = 0;
  std::wstring anti_phishing_database;
};
}  // namespace CLTMTASK

namespace CLOASTASK {
enum eScanAccessMode : std::uint32_t {
  SCAN_MODE_ON_ACCESS = 0,
  SCAN_MODE_ON_MODIFY = 1,
  SCAN_MODE_ON_EXECUTE = 2,
  SCAN_MODE_ON_OPEN = 3,
  SCAN_MODE_ON_SMART = 4,
};
class COASProtectionTask : public CLTASK::CProtectionTask {
 public:
  std::uint32_t Size() const override { return 92; }
  std::unique_ptr<CLTASK::CProtectionTask> Clone() const override;
  std::uint32_t access_mode = SCAN_MODE_ON_SMART;
  std::uint32_t scan_backup_access = 0;
  std::uint32_t use_trusted_processes = 1;
  std::unique_ptr<CLCORE::CTrustedProcesses> trusted_processes;
  std::uint32_t use_banned_entities = 0;
  std::unique_ptr<CLCORE::CAccessingEntities> banned_entities;
  std::uint32_t use_trusted_entities = 0;
  std::unique_ptr<CLCORE::CAccessingEntities> trusted_entities;
  std::uint32_t field_60 = 60;
  // Whether this instance of the task holds the file filter. A task runs in
  // several workers on the same mounts; only one of them intercepts, or every
  // access would be held and scanned once per worker.
  std::uint32_t intercept = 1;
};
}  // namespace CLOASTASK

class cDetectObjectInfo;
class CObjectProcessingResult;

// Who accessed an object.
struct CObjectAccessInfo {
  struct Creator {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::wstring a, b, c;
  };
  std::uint32_t reserved1 = 0;
  std::uint32_t process_id = 0;
  std::int32_t session_id = -1;
  std::uint32_t reserved2 = 0;
  std::wstring user_name;
  std::wstring computer_name;
  std::wstring process_name;
  std::unique_ptr<Creator> creator;

  CObjectAccessInfo() = default;
  CObjectAccessInfo(const CObjectAccessInfo& other);
  CObjectAccessInfo& operator=(const CObjectAccessInfo& other);
};

namespace CLSCAN {

// A rule as a component keeps it, and the state of one object's check.
class CObjectContext : public CLTASK::CObjectToScan {
 public:
  CObjectContext() = default;
  // From a bare rule: the three pointers are null.
  explicit CObjectContext(const CLTASK::CObjectToScan& rule) : CLTASK::CObjectToScan(rule) {}
  // The rule, the processing result pointer as it is, a copy of the access
  // information and no detection information.
  CObjectContext(const CObjectContext& other);
  CObjectContext& operator=(const CObjectContext&) = delete;
  ~CObjectContext() override = default;
  virtual void CopyAccessInfo(const CObjectContext& other);

  // The action entry for a detection, or null (see the .cpp for the order).
  const CLTASK::CActionOnDetectCertainty* FindAction(const cDetectObjectInfo& detection) const;

  CObjectProcessingResult* processing_result = nullptr;  // not owned
  std::unique_ptr<CObjectAccessInfo> access_info;
  cDetectObjectInfo* detection = nullptr;  // not owned
};

}  // namespace CLSCAN

class CSCRCHObjectContext : public CLSCAN::CObjectContext {
 public:
  using CLSCAN::CObjectContext::CObjectContext;
  CSCRCHObjectContext(const CSCRCHObjectContext& other)
      : CLSCAN::CObjectContext(other), user_name(other.user_name), computer_name(other.computer_name) {}
  std::wstring user_name;
  std::wstring computer_name;
};

namespace component::records {

// Maps the engine's detect type and certainty onto the action tables' values.
std::uint32_t MapDetectType(std::uint32_t engine_type);
std::uint32_t MapCertainty(std::uint32_t engine_certainty);

// The component's copy of a parameter record: the trusted lists normalised,
// the HSM fields and tags copied, no rules (the component adds its own
// contexts). The copy has the kind of the script record.
std::unique_ptr<CLTASK::CProtectionTask> CopyForComponent(const CLTASK::CProtectionTask& record);

// A rule made ready for matching: its name and masks normalised, its
// excluded verdicts upper-cased.
std::unique_ptr<CLSCAN::CObjectContext> PrepareRule(const CLTASK::CObjectToScan& rule);

// The one matcher of object masks for every component (trusted zone,
// exclusion and inclusion masks). '\\' in a mask reads as '/', and a final
// '/' is dropped. A mask with a '/' is matched against the whole path: '*'
// and '?' match within one name, never across a '/', and the mask also
// covers everything below what it names. A mask without a '/' is matched
// against the object's own name. Case counts; an empty mask matches nothing.
bool ObjectMaskMatches(std::string_view mask, std::string_view path);
bool ObjectMaskMatches(const std::wstring& mask, const std::wstring& path);
// Threat names: '*' and '?' match any characters, without regard to case.
bool ThreatMaskMatches(std::string_view mask, std::string_view threat);
bool ThreatMaskMatches(const std::wstring& mask, const std::wstring& threat);

// The pieces of normalisation. File names keep their case here (Linux file
// systems tell names apart by case); threat names are compared without case.
std::wstring NormaliseRuleName(const std::wstring& name);
std::wstring NormaliseFolderMask(const std::wstring& mask);
std::wstring NormaliseProcessPath(const std::wstring& path);
std::wstring UpperCase(const std::wstring& text);

// Whether the trusted zone excludes the object (a path, a URL) whatever is
// found in it: an entry without threat names whose masks match it.
bool IsGloballyTrustedObject(const CLTASK::CTrustedZoneHolder* trusted, const std::wstring& name);

}  // namespace component::records
