/*
 * Turns values into the bytes of a call and back. Each Codec pairs an Encode that appends to a
 * Writer with a Decode that advances a Reader in the same field order; texts and byte blocks carry
 * a 32-bit count first. The decoders check a count against the bytes left, then charge the call's
 * allowance, and only then allocate, so a short message cannot claim a huge block. Malformed input
 * throws DecodeError.
 */
#include "platform/rpc/wire.h"

#include <bit>
#include <cstring>
#include <limits>

#include "platform/text.h"

namespace platform::rpc {

void Writer::PutBytes(const void* data, std::size_t n) {
  if (n == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  buf().insert(buf().end(), p, p + n);
}

void Writer::PutCount(std::size_t n) {
  // Thrown before the count is written, so a length is never cut to its low 32 bits.
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("count does not fit in 32 bits");
  PutU32(static_cast<std::uint32_t>(n));
}

std::uint64_t Reader::GetLe(int width) {
  if (remaining() < static_cast<std::size_t>(width)) throw DecodeError("truncated number");
  std::uint64_t v = 0;
  // The lowest byte comes first: 0x34 0x12 gives 0x1234. The cast precedes the shift because a
  // promoted int could not be shifted by 32 or more.
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
  p_ += width;
  return v;
}

const std::uint8_t* Reader::GetBytes(std::size_t n) {
  // Comparing with what remains, not with p_ + n, avoids forming a pointer past the data.
  if (remaining() < n) throw DecodeError("truncated block");
  // The pointer leads into the reader's own data, so it is good only as long as that data is.
  const std::uint8_t* p = p_;
  p_ += n;
  return p;
}

std::size_t Reader::GetCount(std::size_t min_size) { return CheckCount(GetU32(), min_size); }

std::size_t Reader::CheckCount(std::size_t n, std::size_t min_size) const {
  const std::size_t each = min_size == 0 ? 1 : min_size;
  // Divides because n * each could overflow. With 10 bytes left and 4 per item, 2 passes and 3 is
  // refused.
  if (n > remaining() / each) throw DecodeError("count larger than the data");
  return n;
}

void Reader::Allot(std::uint64_t bytes) {
  // Without an allowance there is no limit.
  if (allowance_ && bytes > 0 && !allowance_->Take(bytes)) throw AllowanceRefused("beyond what the call may hold");
}

std::wstring ReadUtf16Text(Reader& r, std::size_t units) {
  // The check holds `units` to half the bytes left, so doubling it cannot overflow.
  const std::uint8_t* p = r.GetBytes(r.CheckCount(units, 2) * 2);
  // The units, and the text they make (one character at most per unit).
  r.Allot(StringHeapBytes<char16_t>(units));
  r.Allot(StringHeapBytes<wchar_t>(units));
  std::u16string utf16(units, u'\0');
  if constexpr (std::endian::native == std::endian::little) {
    if (units != 0) std::memcpy(utf16.data(), p, units * 2);
  } else {
    for (std::size_t i = 0; i < units; ++i) utf16[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  }
  return text::FromUtf16(utf16);
}

void Reader::ExpectEnd() const {
  if (remaining() != 0) throw DecodeError("unexpected bytes after the data");
}

void Codec<bool>::Decode(Reader& r, bool& v) {
  const std::uint8_t b = r.GetU8();
  // Accepting only 0 and 1 keeps one encoding for each value.
  if (b > 1) throw DecodeError("boolean out of range");
  v = b != 0;
}

void Codec<double>::Encode(Writer& w, const double& v) {
  std::uint64_t u;
  // Copies the bit pattern, so negative zero and NaN bits survive.
  std::memcpy(&u, &v, sizeof u);
  w.PutU64(u);
}

void Codec<double>::Decode(Reader& r, double& v) {
  const std::uint64_t u = r.GetU64();
  std::memcpy(&v, &u, sizeof v);
}

void Codec<std::wstring>::Encode(Writer& w, const std::wstring& v) {
  const std::u16string units = text::ToUtf16(v);
  // Counts UTF-16 units, not characters: one beyond U+FFFF counts as two.
  w.PutCount(units.size());
  // The units little-endian, written in one piece: a text of millions of
  // characters costs no call per unit.
  if constexpr (std::endian::native == std::endian::little) {
    w.PutBytes(units.data(), units.size() * 2);
  } else {
    for (char16_t c : units) w.PutU16(static_cast<std::uint16_t>(c));
  }
}

void Codec<std::wstring>::Decode(Reader& r, std::wstring& v) { v = ReadUtf16Text(r, r.GetU32()); }

void Codec<std::string>::Encode(Writer& w, const std::string& v) {
  w.PutCount(v.size());
  w.PutBytes(v.data(), v.size());
}

void Codec<std::string>::Decode(Reader& r, std::string& v) {
  const std::size_t n = r.GetCount(1);
  const std::uint8_t* p = r.GetBytes(n);
  r.Allot(StringHeapBytes<char>(n));
  v.assign(reinterpret_cast<const char*>(p), n);
}

void Codec<Bytes>::Encode(Writer& w, const Bytes& v) {
  w.PutCount(v.size());
  w.PutBytes(v.data(), v.size());
}

void Codec<Bytes>::Decode(Reader& r, Bytes& v) {
  const std::size_t n = r.GetCount(1);
  const std::uint8_t* p = r.GetBytes(n);
  r.Allot(HeapBytes(n));
  v.assign(p, p + n);
}

void Codec<ByteView>::Encode(Writer& w, const ByteView& v) {
  w.PutCount(v.size());
  w.PutBytes(v.data(), v.size());
}

void Codec<ByteView>::Decode(Reader& r, ByteView& v) {
  const std::size_t n = r.GetCount(1);
  // Nothing is copied, so nothing is charged, and the view must not outlive the reader's data.
  v = ByteView(r.GetBytes(n), n);
}

void Codec<Uuid>::Encode(Writer& w, const Uuid& v) {
  w.PutU32(v.Data1);
  w.PutU16(v.Data2);
  w.PutU16(v.Data3);
  w.PutBytes(v.Data4.data(), v.Data4.size());
}

void Codec<Uuid>::Decode(Reader& r, Uuid& v) {
  // Filled aside so that a truncated input leaves `v` untouched.
  Uuid u;
  u.Data1 = r.GetU32();
  u.Data2 = r.GetU16();
  u.Data3 = r.GetU16();
  const std::uint8_t* p = r.GetBytes(8);
  std::memcpy(u.Data4.data(), p, 8);
  v = u;
}

}  // namespace platform::rpc
