// Test support: a client of an object server that sends whatever argument
// bytes a test gives it, as a hostile local client can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/rpc/runtime.h"

namespace platform::com::testing {

// A session with the object server of a local endpoint, holding one object
// of class `clsid` through `iid`. A failed call is an answer here, never an
// exception: such clients often run in a forked child, which must not go on
// running the tests.
class RawObjectClient {
 public:
  RawObjectClient(const std::wstring& endpoint, const Uuid& clsid, const Uuid& iid);
  ~RawObjectClient();
  RawObjectClient(const RawObjectClient&) = delete;
  RawObjectClient& operator=(const RawObjectClient&) = delete;

  bool ok() const { return ok_; }
  // Calls `method` of the object with `args` as they are (EncodeParams'
  // form); the call's HRESULT.
  HResult Invoke(std::int32_t method, const std::vector<std::uint8_t>& args);

 private:
  rpc::BindingHandle binding_ = nullptr;
  rpc::ContextHandle context_;
  Uuid object_;
  Uuid iid_;
  bool ok_ = false;
};

// The encoded arguments of one call: a VARIANT array of chains of arrays
// nested as deep as decoding allows, each array holding the next and the
// deepest none, as many chains as fit in about `bytes`. Each 11 bytes
// decode to an array object with its bounds: far more than they carry.
std::vector<std::uint8_t> NestedArrays(std::size_t bytes);

// The encoded form of `params` as a call carries them.
std::vector<std::uint8_t> Arguments(const std::vector<Param>& params);

}  // namespace platform::com::testing
