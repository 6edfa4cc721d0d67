// Detection information records: a small family of records the scan engine
// fills and a component passes on. Each class has a serial identifier, tells
// whether it is (or derives from) an identifier, and copies itself from and to
// a compatible record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Results of the record operations.
namespace component::detect_info_result {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kNotImplemented = static_cast<std::int32_t>(0x8000005Du);
inline constexpr std::int32_t kIncompatible = static_cast<std::int32_t>(0x800000C0u);
inline constexpr std::int32_t kOutOfRange = static_cast<std::int32_t>(0x80064001u);
inline constexpr std::int32_t kNoMemory = static_cast<std::int32_t>(0x80000041u);
}  // namespace component::detect_info_result

// A wide string whose buffer the engine's heap owns: buffer, length and
// capacity in characters.
class EngineString {
 public:
  static constexpr std::uint32_t kToEnd = 0xFFFF;

  EngineString() = default;
  EngineString(const EngineString& other) { Assign(other, 0, kToEnd); }
  EngineString& operator=(const EngineString& other) {
    if (this != &other) Assign(other, 0, kToEnd);
    return *this;
  }
  ~EngineString();

  // Copies `count` characters of `source` from `start` (kToEnd: up to the
  // end). kOutOfRange when the range leaves the source, kNoMemory when the
  // heap refuses the buffer.
  std::int32_t Assign(const EngineString& source, std::uint32_t start, std::uint32_t count);
  std::int32_t Assign(const std::wstring& text);
  // Removes `count` characters from `position`.
  std::int32_t Erase(std::uint32_t position, std::uint32_t count);

  std::wstring str() const { return buffer_ ? std::wstring(buffer_, length_) : std::wstring(); }
  std::uint32_t length() const { return length_; }
  std::uint32_t capacity() const { return capacity_; }

  // The largest buffer the heap hands out (characters); tests lower it.
  static std::uint32_t max_capacity;

 private:
  std::int32_t Reserve(std::uint32_t needed);
  wchar_t* buffer_ = nullptr;
  std::uint32_t length_ = 0;
  std::uint32_t capacity_ = 0;
};

class cSerializable {
 public:
  static constexpr std::int32_t kId = -1;
  virtual ~cSerializable() = default;
  virtual std::int32_t SerialId() const { return kId; }
  virtual bool IsA(std::int32_t id) const { return id == kId; }
  // Copies what the two records share; see the .cpp.
  virtual std::int32_t AssignFrom(const cSerializable& other, bool strict, bool check_only);
  virtual std::int32_t AssignTo(cSerializable& other, bool strict) const;
  virtual std::uint32_t SizeInBytes() const { return 8; }

  std::uint32_t first_value = 0;

 protected:
  void CopyUpTo(const cSerializable& other) { first_value = other.first_value; }
};

class cTaskHeader : public cSerializable {
 public:
  static constexpr std::int32_t kId = 0x161600;
  cTaskHeader() { first_value = 1; }
  std::int32_t SerialId() const override { return kId; }
  bool IsA(std::int32_t id) const override { return id == kId || cSerializable::IsA(id); }
  std::int32_t AssignFrom(const cSerializable& other, bool strict, bool check_only) override;
  std::int32_t AssignTo(cSerializable& other, bool strict) const override;
  std::uint32_t SizeInBytes() const override { return 56; }

  std::int32_t header_values[5] = {-1, -1, -1, -1, -1};
  EngineString header_text1;
  EngineString header_text2;

 protected:
  void CopyUpTo(const cTaskHeader& other);
};

class cObjectInfo : public cTaskHeader {
 public:
  static constexpr std::int32_t kId = 0xF0400;
  std::int32_t SerialId() const override { return kId; }
  bool IsA(std::int32_t id) const override { return id == kId || cTaskHeader::IsA(id); }
  std::int32_t AssignFrom(const cSerializable& other, bool strict, bool check_only) override;
  std::int32_t AssignTo(cSerializable& other, bool strict) const override;
  std::uint32_t SizeInBytes() const override { return 88; }

  std::int32_t object_values[4] = {2, 0, 1, -1};
  EngineString object_name;
  std::int32_t object_value = 0;

 protected:
  void CopyUpTo(const cObjectInfo& other);
};

class cDetectObjectInfo : public cObjectInfo {
 public:
  static constexpr std::int32_t kId = 0xF0600;
  std::int32_t SerialId() const override { return kId; }
  bool IsA(std::int32_t id) const override { return id == kId || cObjectInfo::IsA(id); }
  std::int32_t AssignFrom(const cSerializable& other, bool strict, bool check_only) override;
  std::int32_t AssignTo(cSerializable& other, bool strict) const override;
  std::uint32_t SizeInBytes() const override { return 160; }

  EngineString detection_name;
  std::uint32_t detect_type = 0;
  std::uint32_t certainty = 0;
  std::uint32_t detect_value3 = 0;
  std::uint32_t detect_value4 = 0;
  std::uint32_t object_status = 0;
  EngineString detect_text1;
  EngineString detect_text2;
  std::uint32_t detect_tail[3] = {0, 0, 0};

 protected:
  void CopyUpTo(const cDetectObjectInfo& other);
};

// The result of processing one object (cleared to zero before use).
class CObjectProcessingResult {
 public:
  std::int32_t error = 0;
  std::int32_t mode = 0;       // 1 while the object is handed to the engine
  std::int32_t detected = 0;   // non-zero when the engine found something
  std::int64_t start_time = 0; // seconds since 1970
  std::int64_t end_time = 0;
  std::uint32_t engine_fields[8] = {};
};
