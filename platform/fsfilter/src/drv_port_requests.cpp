// The filter's requests, one builder per form of message over the table of
// request codes, and the parsers of its replies.
#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/fsfilter/drv_port.h"

namespace platform::fsfilter {
namespace {

// What a code's message carries beyond its form.
enum Rule : std::uint16_t {
  // The values are single bits, joined in Spec::rules: code 71 has 8 | 1 | 2 = 11. CheckValue
  // applies the two refusals and CheckReply the rules on the reply's length; the others steer how
  // the builders lay out the message and size the reply.
  kRefuseZero = 1,       // its value must not be 0
  kRefuseAllOnes = 2,    // nor 0xFFFFFFFF
  kFillBuffer = 4,       // the reply must fill the caller's buffer
  kExactReply = 8,       // the reply has exactly `reply` bytes
  kNonEmpty = 16,        // an empty reply is E_UNEXPECTED
  kLengthFirst = 32,     // the string's byte length goes first
  kValueFirst = 64,      // an 8-byte value goes first
  kAnsi = 128,           // the string is ANSI
  kCallerSized = 256,    // the reply goes into the caller's buffer, any size up to it
  kValueOptional = 512,  // the value may be left out
};

// One row of the table. `values` is compared with the number of values a caller passes in the
// builders that take a list, and `reply` serves both as the capacity given to Exchange and, with
// kExactReply, as the length demanded.
struct Spec {
  std::uint32_t code;
  DrvPortForm form;
  std::uint8_t values;  // 32-bit values after the header
  std::uint32_t reply;  // bytes of a fixed reply (0: none, or the caller's size)
  std::uint16_t rules;
};

using F = DrvPortForm;
// Must stay sorted by code without duplicates, since Find searches it by halves; a row out of
// place could make its own code or others unknown.
constexpr Spec kSpecs[] = {
    {1, F::kQueryWord, 0, 4, kExactReply},
    {3, F::kParameterised, 0, 4, kExactReply},
    {4, F::kHeader, 0, 0, 0},  // also sent with a value (kQueryWord)
    {5, F::kContinuation, 2, 0, 0},
    {6, F::kObject, 2, 0, 0},
    {7, F::kHeader, 0, 0, 0},
    {8, F::kHeader, 0, 0, 0},
    {9, F::kValue, 1, 0, kRefuseZero},
    {10, F::kQueryWord, 0, 4, kExactReply},
    {11, F::kValue, 1, 0, 0},
    {12, F::kHeader, 0, 0, 0},
    {13, F::kSizeFirst, 1, 0, 0},
    {14, F::kSizeFirst, 1, 0, 0},
    {15, F::kQueryBuffer, 3, 0, kCallerSized},
    {17, F::kHeader, 0, 0, 0},
    {18, F::kHeader, 0, 0, 0},
    {19, F::kHeader, 0, 0, 0},
    {20, F::kHeader, 0, 0, 0},
    {21, F::kValue, 1, 0, 0},
    {22, F::kValue, 1, 0, 0},
    {23, F::kValue, 1, 0, 0},
    {24, F::kSizeFirst, 1, 0, 0},
    {25, F::kHeader, 0, 0, 0},
    {26, F::kHeader, 0, 0, 0},
    {27, F::kHeader, 0, 0, 0},
    {28, F::kQueryBuffer, 1, 0, kCallerSized | kFillBuffer},
    {29, F::kHeader, 0, 0, 0},
    {30, F::kHeader, 0, 0, 0},
    {31, F::kQueryWord, 0, 4, kExactReply},
    {32, F::kQueryWord, 1, 4, kExactReply},
    {33, F::kQueryBuffer, 1, 0, kCallerSized},
    {34, F::kData, 1, 0, 0},
    {35, F::kSizeFirst, 1, 0, 0},
    {36, F::kString, 0, 40, kExactReply},
    {37, F::kString, 0, 20, kExactReply},
    {38, F::kString, 0, 0, kValueFirst},
    {39, F::kString, 0, 240, kExactReply},
    {41, F::kString, 0, 0, kCallerSized},
    {42, F::kCountedStrings, 0, 4, kExactReply},
    {43, F::kCountedStrings, 4, 8, kExactReply},
    {44, F::kHeader, 0, 0, 0},
    {45, F::kHeader, 0, 0, 0},
    {46, F::kString, 0, 0, kCallerSized},
    {47, F::kData, 0, 0, 0},
    {48, F::kSizeFirst, 0, 0, 0},
    {49, F::kSizeFirst, 0, 0, 0},
    {50, F::kQueryWord, 1, 4, kExactReply},
    {51, F::kQueryWord, 0, 4, kExactReply},
    {52, F::kHeader, 0, 0, 0},
    {53, F::kHeader, 0, 0, 0},
    {54, F::kQueryWord, 0, 4, kExactReply},  // also the size of 55
    {55, F::kSizeFirst, 1, 0, 0},
    {56, F::kData, 0, 4, kExactReply},
    {57, F::kData, 2, 0, 0},
    {58, F::kQueryBuffer, 1, 48, kExactReply},
    {59, F::kCountedStrings, 1, 4, kExactReply},
    {60, F::kQueryWord, 0, 4, kExactReply},
    {61, F::kQueryBuffer, 1, 0, kCallerSized},
    {62, F::kHeader, 0, 0, 0},
    {63, F::kValue, 1, 0, kRefuseZero},
    {64, F::kCountedStrings, 2, 8, kExactReply},
    {65, F::kHeader, 0, 0, 0},
    {66, F::kHeader, 0, 0, 0},
    {67, F::kValue, 1, 0, kRefuseZero},
    {68, F::kValue, 1, 0, kRefuseZero},
    {69, F::kHeader, 0, 0, 0},
    {70, F::kQueryBuffer, 0, 16, kExactReply},
    {71, F::kQueryWord, 1, 4, kExactReply | kRefuseZero | kRefuseAllOnes},
    {72, F::kString, 0, 0, kLengthFirst},
    {73, F::kData, 2, 0, kCallerSized},
    {74, F::kData, 0, 0, 0},
    {75, F::kQueryBuffer, 1, 0, kCallerSized},
    {76, F::kTwoValues, 2, 0, 0},
    {77, F::kTwoValues, 2, 0, 0},
    {78, F::kTwoValues, 2, 0, 0},
    {80, F::kHeader, 0, 0, 0},  // the reset (DrvPortSendReset)
    {81, F::kQueryBuffer, 2, 0, kCallerSized},
    {90, F::kQueryBuffer, 2, 0, kCallerSized},
    {91, F::kData, 2, 0, 0},
    {92, F::kString, 0, 8, kExactReply},
    {93, F::kString, 0, 8, kExactReply | kAnsi},
    {100, F::kValue, 1, 0, 0},
    {101, F::kValue, 1, 0, 0},
    {103, F::kData, 6, 8, kExactReply},
    {104, F::kHeader, 0, 0, 0},
    {105, F::kHeader, 0, 0, 0},
    {106, F::kTwoValues, 2, 0, 0},
    {107, F::kTwoValues, 2, 0, 0},
    {110, F::kString, 0, 0, 0},
    {111, F::kHeader, 0, 0, 0},
    {112, F::kHeader, 0, 0, 0},
    {120, F::kValue, 1, 0, 0},
    {121, F::kHeader, 0, 0, 0},
    {122, F::kHeader, 0, 0, 0},
    {123, F::kHeader, 0, 0, 0},
    {124, F::kQueryBuffer, 1, 0, kCallerSized | kValueOptional},
    {200, F::kPath, 0, 0, 0},
    {201, F::kPath, 0, 0, 0},
    {202, F::kTransaction, 1, 0, kCallerSized},
    {203, F::kPath, 0, 0, 0},
    {204, F::kTransaction, 0, 0, kCallerSized},
    {205, F::kPath, 0, 0, 0},
    {206, F::kTransaction, 1, 0, kCallerSized},
    {401, F::kTransaction, 1, 8, kExactReply},
    {402, F::kTransaction, 1, 4, kExactReply},
    {701, F::kQueryBuffer, 0, 24, kNonEmpty},
    {702, F::kHeader, 0, 0, 0},
};

// Code 4 goes out in two forms: the header alone, or a value with a word back.
bool SentAs(const Spec& spec, F form) { return spec.form == form || (form == F::kQueryWord && spec.code == 4); }

const Spec* Find(std::uint32_t code) {
  // lower_bound gives the first row not below the code, so the code must still be compared: 16
  // lands on the row of 17 and yields null, and 900 lands on the end.
  const auto it = std::lower_bound(std::begin(kSpecs), std::end(kSpecs), code,
                                   [](const Spec& s, std::uint32_t c) { return s.code < c; });
  return it != std::end(kSpecs) && it->code == code ? &*it : nullptr;
}

// A request message as it is built.
class Message {
 public:
  // Each message starts with four words, 1, the code and two zeros, so the first value sits at
  // offset 16.
  explicit Message(std::uint32_t code) { Word(1).Word(code).Word(0).Word(0); }
  Message& Word(std::uint32_t v) {
    AppendLe32(bytes_, v);
    return *this;
  }
  Message& Quad(std::uint64_t v) {
    // Low word first, which together with the little-endian words makes one little-endian 64-bit
    // value.
    return Word(static_cast<std::uint32_t>(v)).Word(static_cast<std::uint32_t>(v >> 32));
  }
  Message& Data(std::span<const std::uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  Message& Zeros(std::size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // UTF-16 and its terminator.
  Message& Wide(std::u16string_view text) {
    // Written byte by byte, low byte first, so the result does not depend on the host's byte
    // order. "ab" becomes 61 00 62 00 and then the two zero bytes of the terminator.
    for (char16_t c : text)
      bytes_.push_back(static_cast<std::uint8_t>(c)), bytes_.push_back(static_cast<std::uint8_t>(c >> 8));
    return Zeros(2);
  }
  Message& Ansi(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return Zeros(1);
  }
  // Overwrites a word already in the message and does not grow it. The offset counts from the
  // start of the header, and offset + 4 must lie within the bytes added so far.
  void Put(std::size_t offset, std::uint32_t v) { StoreLe32(bytes_.data() + offset, v); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

HResult CheckConnection(const DrvPortConnection* connection) {
  if (!connection) return hresult::kInvalidArg;
  if (!connection->port) return hresult::kNoInterface;
  return hresult::kOk;
}

// Each form has its own allocation tag, used both for the outgoing copy of a message and for reply
// blocks made by Allocate.
std::uint32_t TagOf(F form) { return drv_port_tag::kFirstRequest + static_cast<std::uint32_t>(form); }

// A message whose size depends on what it carries (strings, paths, entries,
// data) goes out of a block of the connection's allocator; one of a few
// words does not.
bool SizedByContent(F form, std::size_t size) {
  constexpr std::size_t kWords = 16 + 4 * 4;  // the header and up to four values
  constexpr std::size_t kSmallData = 4095;    // a data block's message up to this size stays off the allocator
  // The limit is on the whole message with its header: 4095 bytes stay in the vector, 4096 go
  // through the allocator.
  if (form == F::kData) return size > kSmallData;
  // Strings, paths and the like take a block however short they are. The remaining forms do so
  // only above 32 bytes: an object request of 16 + 8 bytes stays off the allocator, while
  // sub-request 11 with 5 bytes of data reaches 16 + 12 + 5 = 33 and goes on it.
  return form == F::kString || form == F::kPath || form == F::kParameterised || form == F::kTransaction ||
         form == F::kCountedStrings || size > kWords;
}

// Sends `message` and takes the reply into `reply` (at most `capacity`
// bytes).
HResult Exchange(DrvPortConnection* connection, F form, const Message& message, void* reply, std::uint32_t capacity,
                 std::uint32_t* returned) {
  // Cleared before anything can fail, so a caller that reads the count after an error finds 0.
  if (returned) *returned = 0;
  const std::vector<std::uint8_t>& bytes = message.bytes();
  std::span<const std::uint8_t> out(bytes);
  void* block = nullptr;
  if (SizedByContent(form, bytes.size())) {
    block = connection->allocate(connection->allocator_context, bytes.size(), TagOf(form));
    if (!block) return hresult::kOutOfMemory;
    std::memcpy(block, bytes.data(), bytes.size());
    out = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(block), bytes.size());
  }
  std::vector<std::uint8_t> answer;
  HResult hr = connection->port->Send(out, &answer);
  // Freed before the result is looked at, so the failure return below does not leak the block.
  if (block) connection->free(connection->allocator_context, &block);
  if (hr < 0) return hr;
  // A reply that does not fit is refused whole and nothing is copied, not even a part. With
  // capacity 0 this also keeps the null `reply` of requests without an answer away from memcpy, as
  // a nonempty answer ends here.
  if (answer.size() > capacity) return kDrvPortInsufficientBuffer;
  if (!answer.empty()) std::memcpy(reply, answer.data(), answer.size());
  if (returned) *returned = static_cast<std::uint32_t>(answer.size());
  return hr;
}

// The reply rules of `spec` over a reply of `got` bytes into `size`.
HResult CheckReply(const Spec& spec, std::uint32_t got, std::uint32_t size) {
  // The rules are independent bits. With kFillBuffer `size` is the caller's buffer, so code 28
  // asked with 64 bytes must answer 64. With kNonEmpty alone, as for code 701, lengths from 1 up
  // to the row's 24 pass.
  if ((spec.rules & kExactReply) && got != spec.reply) return hresult::kUnexpected;
  if ((spec.rules & kFillBuffer) && got != size) return hresult::kUnexpected;
  if ((spec.rules & kNonEmpty) && got == 0) return hresult::kUnexpected;
  return hresult::kOk;
}

// Run before a message is sent, so a refused value never reaches the filter.
HResult CheckValue(const Spec& spec, std::uint32_t value) {
  if ((spec.rules & kRefuseZero) && value == 0) return hresult::kInvalidArg;
  if ((spec.rules & kRefuseAllOnes) && value == 0xFFFFFFFFu) return hresult::kInvalidArg;
  return hresult::kOk;
}

// The connection, then the code's form: its table entry, or null with *hr set.
const Spec* Begin(const DrvPortConnection* connection, std::uint32_t code, F form, HResult* hr) {
  *hr = CheckConnection(connection);
  if (*hr < 0) return nullptr;
  const Spec* spec = Find(code);
  // A known code sent through the wrong builder is refused just like an unknown one, because the
  // builder would lay its message out wrongly.
  if (!spec || !SentAs(*spec, form)) {
    *hr = hresult::kInvalidArg;
    return nullptr;
  }
  return spec;
}

HResult Allocate(DrvPortConnection* connection, F form, std::uint32_t size, void** data) {
  *data = connection->allocate(connection->allocator_context, size, TagOf(form));
  return *data ? hresult::kOk : hresult::kOutOfMemory;
}

// A request whose reply is one word.
HResult ExchangeWord(DrvPortConnection* connection, F form, const Message& message, std::uint32_t* answer) {
  std::uint8_t reply[4] = {};
  std::uint32_t got = 0;
  const HResult hr = Exchange(connection, form, message, reply, sizeof reply, &got);
  if (hr < 0) return hr;
  // A reply longer than a word has already failed in Exchange with kDrvPortInsufficientBuffer;
  // this catches the shorter ones, including an empty one. *answer is written only for a full
  // word.
  if (got != 4) return hresult::kUnexpected;
  *answer = LoadLe32(reply);
  return hr;
}

// The size (the word `ask` answers), then the data (what `fetch` answers)
// into a block of that size and `extra` bytes, asked for again up to
// `retries` times while the data outgrows the block. `size_failure`, when
// not 0, stands for a failed `ask`.
HResult FetchSized(DrvPortConnection* connection, F form, const Message& ask, const Message& fetch, std::uint32_t extra,
                   int retries, HResult size_failure, void** data, std::uint32_t* size) {
  *data = nullptr;
  *size = 0;
  // Both steps are repeated on a retry, since the size may have changed. With `retries` 4 there
  // are at most five rounds; with 0 an outgrown block is an error at once.
  for (int attempt = 0;; ++attempt) {
    std::uint32_t needed = 0;
    HResult hr = ExchangeWord(connection, form, ask, &needed);
    // kUnexpected, which also marks a size answer of the wrong length, is passed on even when a
    // size_failure is given; it replaces the other errors only.
    if (hr < 0) return size_failure && hr != hresult::kUnexpected ? size_failure : hr;
    // Zero means there is nothing to fetch and is reported as kFail. Taking `extra` off the limit
    // keeps needed + extra within kDrvPortMessageLimit, so the sum cannot wrap.
    if (needed == 0 || needed > kDrvPortMessageLimit - extra) return hresult::kFail;
    void* buffer = nullptr;
    if ((hr = Allocate(connection, form, needed + extra, &buffer)) < 0) return hr;
    std::uint32_t got = 0;
    hr = Exchange(connection, form, fetch, buffer, needed + extra, &got);
    if (hr == kDrvPortInsufficientBuffer && attempt < retries) {
      connection->free(connection->allocator_context, &buffer);  // grown since: ask again
      continue;
    }
    // Success hands over a block with at least one byte of data. An empty reply is turned into
    // kFail, and on either path the block is given back here because the caller sees null.
    if (hr < 0 || got == 0) {
      connection->free(connection->allocator_context, &buffer);
      return hr < 0 ? hr : hresult::kFail;
    }
    *data = buffer;
    *size = got;
    return hr;
  }
}

}  // namespace

// Lets a caller choose the builder for a code. Code 4 is reported as kHeader although
// DrvPortQueryWord takes it too, and a code not in the table gives kNone.
DrvPortForm DrvPortFormOf(std::uint32_t code) {
  const Spec* spec = Find(code);
  return spec ? spec->form : F::kNone;
}

// For codes that carry nothing but the header. The reply capacity is 0, so an answer with bytes in
// it counts as an error.
HResult DrvPortSend(DrvPortConnection* connection, std::uint32_t code) {
  HResult hr;
  if (!Begin(connection, code, F::kHeader, &hr)) return hr;
  return Exchange(connection, F::kHeader, Message(code), nullptr, 0, nullptr);
}

HResult DrvPortSendSwitch(DrvPortConnection* connection, std::uint32_t off_code, bool on) {
  // Each pair is {off, on}, and the caller names a switch by its off code. The on code is not
  // always the higher one: 112 turns off and 111 on. Passing an on code such as 19 finds no pair
  // and is refused.
  static constexpr std::uint32_t kPairs[][2] = {{18, 19}, {52, 53}, {112, 111}, {122, 123}};
  const HResult hr = CheckConnection(connection);
  if (hr < 0) return hr;
  for (const auto& pair : kPairs)
    if (pair[0] == off_code) return DrvPortSend(connection, pair[on ? 1 : 0]);
  return hresult::kInvalidArg;
}

HResult DrvPortSendValue(DrvPortConnection* connection, std::uint32_t code, std::uint32_t value) {
  HResult hr;
  const Spec* spec = Begin(connection, code, F::kValue, &hr);
  if (!spec) return hr;
  if ((hr = CheckValue(*spec, value)) < 0) return hr;
  return Exchange(connection, F::kValue, Message(code).Word(value), nullptr, 0, nullptr);
}

HResult DrvPortSendValues(DrvPortConnection* connection, std::uint32_t code, std::uint32_t first,
                          std::uint32_t second) {
  HResult hr;
  if (!Begin(connection, code, F::kTwoValues, &hr)) return hr;
  return Exchange(connection, F::kTwoValues, Message(code).Word(first).Word(second), nullptr, 0, nullptr);
}

HResult DrvPortQueryWord(DrvPortConnection* connection, std::uint32_t code, const std::uint32_t* value,
                         std::uint32_t* answer) {
  HResult hr;
  const Spec* spec = Begin(connection, code, F::kQueryWord, &hr);
  if (!spec) return hr;
  // Whether a value is given must match the code: code 10 refuses one and code 50 demands one.
  // Code 4 has 0 values in the table, for its header form, but needs one here.
  const bool takes_value = spec->values == 1 || code == 4;
  if (!answer || takes_value != (value != nullptr)) return hresult::kInvalidArg;
  Message message(code);
  if (value) {
    if ((hr = CheckValue(*spec, *value)) < 0) return hr;
    message.Word(*value);
  }
  return ExchangeWord(connection, F::kQueryWord, message, answer);
}

HResult DrvPortQuery(DrvPortConnection* connection, std::uint32_t code, std::span<const std::uint32_t> values,
                     void* buffer, std::uint32_t size, std::uint32_t* returned) {
  HResult hr;
  const Spec* spec = Begin(connection, code, F::kQueryBuffer, &hr);
  if (!spec) return hr;
  // The count must match the row exactly; kValueOptional adds the empty list as a second choice,
  // so code 124 goes out with one value or none.
  const bool count_ok = values.size() == spec->values || ((spec->rules & kValueOptional) && values.empty());
  if (!count_ok || !buffer || !returned) return hresult::kInvalidArg;
  // Codes with a fixed reply need a buffer that can hold all of it, 48 bytes for code 58. A larger
  // buffer is accepted, but the capacity below still stops at the row's size.
  if (!(spec->rules & kCallerSized) && size < spec->reply) return hresult::kInvalidArg;
  Message message(code);
  for (std::uint32_t v : values) message.Word(v);
  const std::uint32_t capacity = (spec->rules & kCallerSized) ? size : spec->reply;
  hr = Exchange(connection, F::kQueryBuffer, message, buffer, capacity, returned);
  if (hr < 0) return hr;
  const HResult checked = CheckReply(*spec, *returned, size);
  return checked < 0 ? checked : hr;
}

HResult DrvPortQuerySized(DrvPortConnection* connection, std::uint32_t code, std::uint32_t value, void** data,
                          std::uint32_t* size) {
  HResult hr;
  const Spec* spec = Begin(connection, code, F::kSizeFirst, &hr);
  // Code 48 has this form only as the size half of 49 and cannot be fetched by itself.
  if (!spec || code == 48) return spec ? hresult::kInvalidArg : hr;
  if (!data || !size) return hresult::kInvalidArg;
  // The size: from the code itself, or from its partner (48 for 49, 54 for 55).
  Message fetch(code);
  if (code != 49) fetch.Word(value);
  // Other codes send the same message twice: the first answer is taken as the size word and the
  // second as the data. For 49 and 55 the size request is a bare header, and 49 itself carries no
  // value, so `value` has no effect there.
  const Message ask = code == 49 ? Message(48) : code == 55 ? Message(54) : fetch;
  // Code 24 gets 4096 bytes of room above the stated size, so a size of 1000 makes a block of
  // 5096, and it is not retried. Code 35 has no spare room and asks again up to four times
  // instead.
  return FetchSized(connection, F::kSizeFirst, ask, fetch, code == 24 ? 4096 : 0, code == 35 ? 4 : 0,
                    code == 49 ? kDrvPortNoSizeAnswer : 0, data, size);
}

// Gives back a block made by this connection's allocator, so it must be called with the same
// connection that handed the block out and before that is closed. Null arguments and an already
// null *data do nothing.
void DrvPortRelease(DrvPortConnection* connection, void** data) {
  if (connection && data && *data) connection->free(connection->allocator_context, data);
}

HResult DrvPortSendString(DrvPortConnection* connection, std::uint32_t code, std::u16string_view text,
                          std::uint64_t value, void* reply, std::uint32_t size, std::uint32_t* returned) {
  HResult hr;
  const Spec* spec = Begin(connection, code, F::kString, &hr);
  if (!spec || (spec->rules & kAnsi)) return spec ? hresult::kInvalidArg : hr;
  // The limit counts UTF-16 units without the terminator. A zero inside the text is refused
  // because the string is ended by a zero in the message, and what followed it would be cut off or
  // misread.
  if (text.size() > kDrvPortPathLimit || text.find(u'\0') != std::u16string_view::npos) return hresult::kInvalidArg;
  const std::uint32_t capacity = (spec->rules & kCallerSized) ? size : spec->reply;
  // Reply arguments are needed only when a reply can come, so for codes such as 38, 72 and 110
  // they may be null.
  if (capacity > 0 && (!reply || size < capacity || !returned)) return hresult::kInvalidArg;
  Message message(code);
  // Counted in bytes with the terminator: "abc" gives 2 * (3 + 1) = 8. No row has both this rule
  // and kValueFirst.
  if (spec->rules & kLengthFirst) message.Word(static_cast<std::uint32_t>(2 * (text.size() + 1)));
  if (spec->rules & kValueFirst) message.Quad(value);
  message.Wide(text);
  std::uint32_t got = 0;
  hr = Exchange(connection, F::kString, message, reply, capacity, &got);
  if (returned) *returned = got;
  if (hr < 0) return hr;
  const HResult checked = CheckReply(*spec, got, size);
  return checked < 0 ? checked : hr;
}

HResult DrvPortSendAnsi(DrvPortConnection* connection, std::uint32_t code, std::string_view text, void* reply,
                        std::uint32_t size, std::uint32_t* returned) {
  HResult hr;
  const Spec* spec = Begin(connection, code, F::kString, &hr);
  if (!spec || !(spec->rules & kAnsi)) return spec ? hresult::kInvalidArg : hr;
  if (text.size() > kDrvPortPathLimit || text.find('\0') != std::string_view::npos || !reply || !returned ||
      size < spec->reply)
    return hresult::kInvalidArg;
  // The capacity is the row's 8 bytes, not the caller's size, so a larger buffer does not let a
  // longer reply through.
  hr = Exchange(connection, F::kString, Message(code).Ansi(text), reply, spec->reply, returned);
  if (hr < 0) return hr;
  const HResult checked = CheckReply(*spec, *returned, size);
  return checked < 0 ? checked : hr;
}

HResult DrvPortSendPath(DrvPortConnection* connection, std::uint32_t code, std::u16string_view path,
                        std::u16string_view second, std::span<const std::uint8_t> data) {
  HResult hr;
  if (!Begin(connection, code, F::kPath, &hr)) return hr;
  // 203 and 205 take a second path and the others must not have one; `two == second.empty()` below
  // is true in exactly the two mismatched cases. Data may accompany 203 only.
  const bool two = code == 203 || code == 205;
  if (path.size() > kDrvPortPathLimit || second.size() > kDrvPortPathLimit || two == second.empty() ||
      (code != 203 && !data.empty()) || data.size() > kDrvPortMessageLimit)
    return hresult::kInvalidArg;
  Message message(code);
  // Twenty zero bytes stand between the header and the first path, so the path starts at offset
  // 36. The second path follows right after the terminator of the first.
  message.Zeros(20).Wide(path);
  if (two) message.Wide(second);
  if (code == 203) message.Word(static_cast<std::uint32_t>(data.size())).Data(data);
  return Exchange(connection, F::kPath, message, nullptr, 0, nullptr);
}

// Sends code 200 for each parent below the second component and then for the path itself. For
// \Device\Volume1\a\b it sends \Device\Volume1, then \Device\Volume1\a, then the whole path.
HResult DrvPortWalkPath(DrvPortConnection* connection, std::u16string_view path) {
  const HResult hr = CheckConnection(connection);
  if (hr < 0) return hr;
  if (path.size() > kDrvPortPathLimit) return hresult::kInvalidArg;
  std::size_t backslashes = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The first two backslashes open the first two components; from the third on, each one ends a
    // prefix worth sending, and substr leaves that backslash out.
    if (path[i] != u'\\' || ++backslashes < 3) continue;
    // The first prefix not answered with kOk ends the walk over the parents, but the full path is
    // still sent, and its result alone is returned. A path with fewer than two backslashes sends
    // nothing and succeeds.
    if (DrvPortSendPath(connection, 200, path.substr(0, i)) != hresult::kOk) break;
  }
  return backslashes >= 2 ? DrvPortSendPath(connection, 200, path) : hresult::kOk;
}

HResult DrvPortObjectRequest(DrvPortConnection* connection, std::uint32_t object, std::uint32_t sub,
                             std::span<const std::uint8_t> data, void* reply, std::uint32_t size,
                             std::uint32_t* returned) {
  HResult hr;
  if (!Begin(connection, 6, F::kObject, &hr)) return hr;
  // Sub-request: the most its reply may hold (0: none), exact or not.
  struct Sub {
    std::uint32_t sub, reply;
    bool exact, caller_sized;
  };
  // Sub-request 8 is absent because its reply has no known size; DrvPortObjectSized sends it. Here
  // it is refused like an unknown one.
  static constexpr Sub kSubs[] = {{4, 128, false, false}, {5, 2048, false, false}, {6, 16, true, false},
                                  {7, 0, false, false},   {10, 0, false, true},    {11, 0, false, false},
                                  {13, 4, true, false}};
  const Sub* found = nullptr;
  for (const Sub& s : kSubs)
    if (s.sub == sub) found = &s;
  if (!found || (sub != 11 && !data.empty()) || data.size() > kDrvPortMessageLimit) return hresult::kInvalidArg;
  // For replies that are not exact, a smaller buffer just lowers the capacity: sub-request 4 with
  // 64 bytes takes up to 64, and a longer reply fails. Exact ones need the full size, checked
  // next.
  const std::uint32_t capacity = found->caller_sized ? size : std::min(found->reply, size);
  if ((found->reply > 0 || found->caller_sized) && (!reply || !returned || (found->exact && size < found->reply)))
    return hresult::kInvalidArg;
  Message message(6);
  message.Word(object).Word(sub);
  // Only 11 carries data, with its byte count in front, also when that count is 0.
  if (sub == 11) message.Word(static_cast<std::uint32_t>(data.size())).Data(data);
  std::uint32_t got = 0;
  hr = Exchange(connection, F::kObject, message, reply, capacity, &got);
  if (returned) *returned = got;
  if (hr < 0) return hr;
  return found->exact && got != found->reply ? hresult::kUnexpected : hr;
}

HResult DrvPortObjectSized(DrvPortConnection* connection, std::uint32_t object, void** data, std::uint32_t* size) {
  HResult hr;
  if (!Begin(connection, 6, F::kObject, &hr)) return hr;
  if (!data || !size) return hresult::kInvalidArg;
  const Message message = Message(6).Word(object).Word(8);
  // One message serves both steps: it is sent first for the size word and again for the data.
  // There is no spare room and no retry, so an object that grows in between gives
  // kDrvPortInsufficientBuffer.
  return FetchSized(connection, F::kObject, message, message, 0, 0, 0, data, size);
}

HResult DrvPortSendParameterised(DrvPortConnection* connection, const std::uint32_t* argument,
                                 const std::array<std::uint32_t, 8>& values, std::string_view name,
                                 std::span<const DrvPortEntry> entries, std::uint32_t* answer) {
  HResult hr;
  if (!Begin(connection, 3, F::kParameterised, &hr)) return hr;
  constexpr std::size_t kNameSize = 32;
  if (!answer || name.size() >= kNameSize || name.find('\0') != std::string_view::npos) return hresult::kInvalidArg;
  // The fixed part: 16 of header, 3 words, 8 values, 32 of name and the entry count, 16 + 12 + 32
  // + 32 + 4 = 96. It must follow any change to the layout below, or the limit is checked against
  // a wrong size.
  std::size_t total = 96;
  for (const DrvPortEntry& e : entries) {
    total += 16 + e.data.size();
    if (total > kDrvPortMessageLimit) return hresult::kInvalidArg;
  }
  Message message(3);
  // The first word tells three cases apart: 5 without an argument, 6 for an argument of 0 and 7
  // for another one. It is needed since the third word is 0 in both of the first two cases.
  message.Word(!argument ? 5 : *argument == 0 ? 6 : 7).Word(connection->client_id).Word(argument ? *argument : 0);
  for (std::uint32_t v : values) message.Word(v);
  // The name fills 32 bytes in all: "abc" is 3 characters, its terminator and 28 zeros. That is
  // why at most 31 characters are accepted.
  message.Ansi(name).Zeros(kNameSize - name.size() - 1).Word(static_cast<std::uint32_t>(entries.size()));
  // Each entry has a header of four words, length, id, flags and 0, then its data without padding,
  // so a later entry may start at an odd offset.
  for (const DrvPortEntry& e : entries)
    message.Word(static_cast<std::uint32_t>(e.data.size())).Word(e.id).Word(e.flags).Word(0).Data(e.data);
  return ExchangeWord(connection, F::kParameterised, message, answer);
}

HResult DrvPortSendStrings(DrvPortConnection* connection, std::uint32_t code, std::span<const std::uint32_t> values,
                           std::span<const std::u16string_view> strings, std::uint64_t quad,
                           std::span<const std::uint8_t> data, void* reply, std::uint32_t size,
                           std::uint32_t* returned) {
  HResult hr;
  const Spec* spec = Begin(connection, code, F::kCountedStrings, &hr);
  if (!spec) return hr;
  // One string for 42, three for 64 and two for 43 and 59. The table holds no such count, so a new
  // code of this form would need its place here as well.
  const std::size_t string_count = code == 42 ? 1 : code == 64 ? 3 : 2;
  if (values.size() != spec->values || strings.size() != string_count || (code != 42 && !data.empty()) ||
      data.size() > kDrvPortMessageLimit || !reply || !returned || size < spec->reply)
    return hresult::kInvalidArg;
  for (std::u16string_view text : strings)
    if (text.size() > kDrvPortPathLimit || text.find(u'\0') != std::u16string_view::npos) return hresult::kInvalidArg;
  Message message(code);
  for (std::uint32_t v : values) message.Word(v);
  // Code 42 alone puts the 8-byte value and the counted data between the header and its string;
  // for the other codes `quad` is not sent.
  if (code == 42) message.Quad(quad).Word(static_cast<std::uint32_t>(data.size())).Data(data);
  // Each string has its own length in bytes, terminator included, directly in front of it: an
  // empty string is sent as the length 2 and two zero bytes.
  for (std::u16string_view text : strings) message.Word(static_cast<std::uint32_t>(2 * (text.size() + 1))).Wide(text);
  hr = Exchange(connection, F::kCountedStrings, message, reply, spec->reply, returned);
  if (hr < 0) return hr;
  const HResult checked = CheckReply(*spec, *returned, size);
  return checked < 0 ? checked : hr;
}

HResult DrvPortSendData(DrvPortConnection* connection, std::uint32_t code, std::span<const std::uint32_t> values,
                        std::span<const std::uint8_t> data, void* reply, std::uint32_t size, std::uint32_t* returned) {
  HResult hr;
  const Spec* spec = Begin(connection, code, F::kData, &hr);
  if (!spec) return hr;
  constexpr std::size_t kRecordHeader = 64, kRecordMark = 52;
  // Code 103 consists of its six values alone. Code 56 needs a record of at least 64 bytes, which
  // also keeps the word written into it below inside the message.
  if (values.size() != spec->values || data.size() > kDrvPortMessageLimit || (code == 103 && !data.empty()) ||
      (code == 56 && data.size() < kRecordHeader))
    return hresult::kInvalidArg;
  // The reply: 47 only for data whose first word is 1; 73 into the caller's buffer.
  std::uint32_t capacity = (spec->rules & kCallerSized) ? size : spec->reply;
  // Whether 47 answers depends on the data, so the table cannot say it. With any other first word,
  // or fewer than 4 bytes, the capacity is 0 and the reply arguments may be null.
  if (code == 47) capacity = data.size() >= 4 && LoadLe32(data.data()) == 1 ? size : 0;
  if (capacity > 0 && (!reply || !returned || size < capacity)) return hresult::kInvalidArg;
  Message message(code);
  // For 73 the order is the caller's buffer size, the two values, the data's length, then the
  // data, so the data starts at offset 32.
  if (code == 73) message.Word(size);
  if (code == 57) {
    // Code 57 has the data's length between its two values and a zero word after them, so the
    // common loop below cannot lay it out.
    message.Word(values[0]).Word(static_cast<std::uint32_t>(data.size())).Word(values[1]).Word(0).Data(data);
  } else {
    for (std::uint32_t v : values) message.Word(v);
    if (code == 73) message.Word(static_cast<std::uint32_t>(data.size()));
    message.Data(data);
  }
  // The record starts after the 16-byte header, so its word at 52 is at offset 68 of the message.
  if (code == 56) message.Put(16 + kRecordMark, 3);  // the caller's record itself stays as it was
  std::uint32_t got = 0;
  hr = Exchange(connection, F::kData, message, reply, capacity, &got);
  if (returned) *returned = got;
  if (hr < 0) return hr;
  const HResult checked = CheckReply(*spec, got, size);
  return checked < 0 ? checked : hr;
}

HResult DrvPortTransact(DrvPortConnection* connection, std::uint32_t code, std::uint32_t value,
                        std::u16string_view path, std::u16string_view second, void* reply, std::uint32_t size,
                        std::uint32_t* returned) {
  HResult hr;
  const Spec* spec = Begin(connection, code, F::kTransaction, &hr);
  if (!spec) return hr;
  constexpr std::uint32_t kReplyHeader = 20;
  // 204 needs a second path and the others refuse one. It also needs room for the 20-byte header
  // of its reply, since a word of that header is read back below.
  if (path.size() > kDrvPortPathLimit || second.size() > kDrvPortPathLimit || (code == 204) == second.empty() ||
      !reply || !returned || size < spec->reply || (code == 204 && size < kReplyHeader))
    return hresult::kInvalidArg;
  Message message(code);
  if (code == 204) {
    message.Wide(path).Wide(second);
  } else {
    // Sixteen zero bytes and the value come before the path, which so starts at offset 36. Code
    // 204 has neither: its two paths follow the header directly, and `value` is not sent.
    message.Zeros(16).Word(value).Wide(path);
  }
  const std::uint32_t capacity = (spec->rules & kCallerSized) ? size : spec->reply;
  hr = Exchange(connection, F::kTransaction, message, reply, capacity, returned);
  if (hr < 0) return hr;
  if (code == 204) {
    const auto* bytes = static_cast<const std::uint8_t*>(reply);
    // The word at offset 12 counts the bytes after the reply's header: a reply of 100 bytes must
    // say 80. The length is tested first, so the subtraction cannot wrap and the word is known to
    // have been received.
    if (*returned < kReplyHeader || *returned - kReplyHeader != LoadLe32(bytes + 12)) return hresult::kFail;
    return hr;
  }
  const HResult checked = CheckReply(*spec, *returned, size);
  return checked < 0 ? checked : hr;
}

// ---------------------------------------------------------------------------

HResult DrvPortFindParameter(std::span<const std::uint8_t> message, std::uint32_t id,
                             std::span<const std::uint8_t>* data) {
  // This layout differs from the one DrvPortSendParameterised writes: the entries start at 60 and
  // have a header of three words, not four.
  constexpr std::size_t kCountOffset = 56, kFirstEntry = 60, kEntryHeader = 12, kFixedEntry = 16;
  if (!data) return hresult::kInvalidArg;
  *data = {};
  if (message.size() < kFirstEntry) return hresult::kUnexpected;
  const std::uint32_t count = LoadLe32(message.data() + kCountOffset);
  std::size_t at = kFirstEntry;
  for (std::uint32_t i = 0; i < count; ++i) {
    // `at` never passes the end, because each entry is checked to fit before it is stepped over;
    // the subtraction therefore cannot wrap. A count larger than the entries present ends here
    // with kUnexpected.
    if (message.size() - at < kEntryHeader) return hresult::kUnexpected;
    const std::uint32_t length = LoadLe32(message.data() + at);
    const std::uint32_t entry_id = LoadLe32(message.data() + at + 4);
    const std::uint32_t flags = LoadLe32(message.data() + at + 8);
    // With bit 0 of the flags set the entry has 4 bytes of data whatever its length word says;
    // otherwise the length decides. A length of 10 gives an entry of 22 bytes, or of 16 with the
    // bit set.
    const std::size_t entry = (flags & 1) ? kFixedEntry : kEntryHeader + std::size_t{length};
    if (message.size() - at < entry) return hresult::kUnexpected;
    // The first entry with the id wins and later ones are not looked at. *data is a view into
    // `message`, so it is valid only as long as those bytes are; if the id is not found it stays
    // empty and the result is kFail.
    if (entry_id == id) {
      *data = message.subspan(at + kEntryHeader, entry - kEntryHeader);
      return hresult::kOk;
    }
    at += entry;
  }
  return hresult::kFail;
}

// Reads one group of records from *offset: a record of type `leading` and those after it up to the
// next such record. For the types 1, 2, 3, 1 with `leading` 1 and `types` {2}, the first call
// gives 1 and 2 and leaves *offset at the second 1, where the next call starts.
HResult DrvPortNextRecords(std::span<const std::uint8_t> buffer, std::size_t* offset, std::uint32_t leading,
                           std::span<const std::uint32_t> types, std::vector<DrvPortRecord>* records) {
  if (!offset || !records) return hresult::kInvalidArg;
  records->clear();
  std::size_t at = *offset;
  while (at < buffer.size()) {
    if (buffer.size() - at < 8) return hresult::kUnexpected;
    const std::uint32_t type = LoadLe32(buffer.data() + at);
    const std::uint32_t length = LoadLe32(buffer.data() + at + 4);
    // The length leaves out the 8 bytes of type and length. Subtracting from what is left, rather
    // than adding to `at`, avoids an overflow with a huge length.
    if (buffer.size() - at - 8 < length) return hresult::kUnexpected;
    // With nothing collected yet the record must be a leading one, or the buffer is not at the
    // start of a group; afterwards a leading record belongs to the next group and ends this one.
    if (records->empty() ? type != leading : type == leading) {
      if (records->empty()) return hresult::kUnexpected;
      break;
    }
    // Records of other types are skipped, not refused, but they are still stepped over by their
    // length.
    if (type == leading || std::find(types.begin(), types.end(), type) != types.end())
      records->push_back({type, buffer.subspan(at + 8, length)});
    at += 8 + std::size_t{length};
  }
  // Nothing collected means *offset was already at or past the end, so kFalse tells a caller's
  // loop to stop. *offset moves only on success; after an error it still points at the start of
  // the group that failed.
  if (records->empty()) return hresult::kFalse;
  *offset = at;
  return hresult::kOk;
}

}  // namespace platform::fsfilter
