// A decoder of the binary container form written for the tests alone, so
// that a golden buffer is read without the library that wrote it:
//
//   container  8-byte count, then per element in ascending id: 4-byte id,
//              4-byte type code, value
//   array      8-byte count, then per slot: 4-byte type code, value
//   values     1 char, 2 uchar, 11 bool: 1 byte; 3 short, 4 ushort: 2 bytes;
//              5 long, 6 ulong: 4 bytes; 7 int64, 8 uint64: 8 bytes;
//              9 string, 12 binary: 8-byte length and the bytes;
//              10 wide string: 8-byte count of UTF-16 units and the units;
//              13 array, 14 container: as above
//   every number big-endian.
//
// The result is one line per element, indented by depth:
//   "3 bool true", "65280 array 2" followed by its slots "- ushort 1", ...
// Anything malformed (an unknown type, ids out of order, bytes left over or
// missing) gives a line starting with "ERROR".
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace platform::testing {

class BinaryFormDecoder {
 public:
  static std::string Decode(const std::vector<std::uint8_t>& bytes) {
    BinaryFormDecoder d(bytes);
    d.Container(0);
    if (!d.failed_ && d.pos_ != bytes.size()) d.Fail("bytes left over");
    return d.out_.str();
  }

 private:
  explicit BinaryFormDecoder(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  bool Take(std::size_t n, std::uint64_t& value) {
    if (failed_) return false;
    if (bytes_.size() - pos_ < n) {
      Fail("truncated");
      return false;
    }
    value = 0;
    for (std::size_t i = 0; i < n; ++i) value = (value << 8) | bytes_[pos_++];
    return true;
  }

  void Fail(const char* why) {
    if (!failed_) out_ << "ERROR " << why << " at byte " << pos_ << "\n";
    failed_ = true;
  }

  void Indent(int depth) { out_ << std::string(static_cast<std::size_t>(depth) * 2, ' '); }

  void Container(int depth) {
    std::uint64_t count = 0;
    if (!Take(8, count)) return;
    std::uint64_t previous = 0;
    for (std::uint64_t i = 0; i < count && !failed_; ++i) {
      std::uint64_t id = 0, type = 0;
      if (!Take(4, id) || !Take(4, type)) return;
      if (i != 0 && id <= previous) return Fail("ids out of order");
      previous = id;
      Indent(depth);
      out_ << id << " ";
      Value(type, depth);
    }
  }

  void Array(int depth) {
    std::uint64_t count = 0;
    if (!Take(8, count)) return;
    out_ << "array " << count << "\n";
    for (std::uint64_t i = 0; i < count && !failed_; ++i) {
      std::uint64_t type = 0;
      if (!Take(4, type)) return;
      Indent(depth + 1);
      out_ << "- ";
      Value(type, depth + 1);
    }
  }

  void Value(std::uint64_t type, int depth) {
    std::uint64_t v = 0;
    switch (type) {
      case 1:
        Take(1, v), out_ << "char " << v << "\n";
        break;
      case 2:
        Take(1, v), out_ << "uchar " << v << "\n";
        break;
      case 3:
        Take(2, v), out_ << "short " << static_cast<std::int16_t>(v) << "\n";
        break;
      case 4:
        Take(2, v), out_ << "ushort " << v << "\n";
        break;
      case 5:
        Take(4, v), out_ << "long " << static_cast<std::int32_t>(v) << "\n";
        break;
      case 6:
        Take(4, v), out_ << "ulong " << v << "\n";
        break;
      case 7:
        Take(8, v), out_ << "int64 " << static_cast<std::int64_t>(v) << "\n";
        break;
      case 8:
        Take(8, v), out_ << "uint64 " << v << "\n";
        break;
      case 11:
        Take(1, v);
        if (v > 1) return Fail("bool that is neither 0 nor 1");
        out_ << "bool " << (v ? "true" : "false") << "\n";
        break;
      case 9:
      case 12: {
        if (!Take(8, v)) return;
        out_ << (type == 9 ? "string \"" : "binary \"");
        for (std::uint64_t i = 0; i < v; ++i) {
          std::uint64_t c = 0;
          if (!Take(1, c)) return;
          out_ << static_cast<char>(c);
        }
        out_ << "\"\n";
        break;
      }
      case 10: {
        if (!Take(8, v)) return;
        out_ << "wstring \"";
        for (std::uint64_t i = 0; i < v; ++i) {
          std::uint64_t unit = 0;
          if (!Take(2, unit)) return;
          if (unit < 0x80) {
            out_ << static_cast<char>(unit);
          } else {
            out_ << "\\u" << std::hex << unit << std::dec;
          }
        }
        out_ << "\"\n";
        break;
      }
      case 13:
        Array(depth);
        break;
      case 14:
        out_ << "container\n";
        Container(depth + 1);
        break;
      default:
        Fail("unknown type code");
    }
  }

  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::ostringstream out_;
};

// The bytes of a hexadecimal text; blanks and line ends are skipped.
inline std::vector<std::uint8_t> FromHex(const std::string& text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

}  // namespace platform::testing
