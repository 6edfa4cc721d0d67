// A script host's reference to the dispatcher object, and the request's form
// on the object layer.
#include "ipc/script_dispatcher.h"

#include <cstring>

#include "platform/com.h"
#include "platform/rpc/wire.h"
#include "platform/sealed_memory.h"

namespace Tarsk::Rpc {

namespace com = platform::com;
namespace oleaut = platform::oleaut;
namespace hresult = platform::hresult;

// Encodes the request to bytes and wraps them in a one-dimensional array of VT_UI1, the only form
// ScriptRequestFromVariant takes. Failure is an exception, which Ask turns into a result code.
oleaut::Variant ScriptRequestToVariant(const ScriptRequestInfo& request) {
  rpc::Writer w;
  rpc::Encode(w, request);
  const rpc::Bytes bytes = w.Take();
  // The array's element count has 32 bits; without this test the cast below would cut a larger
  // size short.
  if (bytes.size() > UINT32_MAX) throw std::length_error("the request is too large");
  auto array = oleaut::SafeArray::CreateVector(oleaut::VT_UI1, static_cast<std::uint32_t>(bytes.size()));
  if (!array) throw std::bad_alloc();
  {
    // The inner block ends the lock before the array is moved into the variant.
    oleaut::SafeArrayDataLock data(array.get());
    if (!data.ok()) throw std::bad_alloc();
    if (!bytes.empty()) std::memcpy(data.bytes().data(), bytes.data(), bytes.size());
  }
  return oleaut::Variant::FromArray(std::move(array));
}

bool ScriptRequestFromVariant(const oleaut::Variant& value, ScriptRequestInfo& request) {
  oleaut::SafeArray* array = value.vt() == (oleaut::VT_ARRAY | oleaut::VT_UI1) ? value.array() : nullptr;
  if (!array || array->dims() != 1) return false;
  oleaut::SafeArrayDataLock data(array);
  if (!data.ok()) return false;
  try {
    rpc::Reader r(data.bytes().data(), data.bytes().size());
    // Decoding goes into a local, so input that breaks off halfway leaves the caller's `request`
    // as it was. Only a DecodeError becomes false; other exceptions pass through.
    ScriptRequestInfo decoded;
    rpc::Decode(r, decoded);
    r.ExpectEnd();
    request = std::move(decoded);
    return true;
  } catch (const rpc::DecodeError&) {
    return false;
  }
}

// Members are destroyed in reverse order, so the dispatcher reference goes before the connection
// pointer.
struct ScriptDispatcherClient::Impl {
  std::shared_ptr<com::Connection> connection;
  com::Ref dispatcher;
};

ScriptDispatcherClient::ScriptDispatcherClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptDispatcherClient::~ScriptDispatcherClient() = default;

// `out` is set only on success. A call that succeeds but yields no object is reported as kFail, so
// a client that exists has had a dispatcher to call.
platform::HResult ScriptDispatcherClient::Create(std::unique_ptr<ScriptDispatcherClient>& out) {
  auto impl = std::make_unique<Impl>();
  const platform::HResult r =
      com::CreateInstance(kSCDispatcherClassId, ISCDispatcher::kId, impl->dispatcher, &impl->connection,
                          com::SessionBounds{kOpenTimeout, kCallTimeout});
  if (hresult::Failed(r)) return r;
  if (!impl->dispatcher) return hresult::kFail;
  out.reset(new ScriptDispatcherClient(std::move(impl)));
  return hresult::kOk;
}

platform::HResult ScriptDispatcherClient::IsReady(std::int16_t& ready) {
  ready = 0;
  oleaut::VariantBool answer = 0;
  const platform::HResult r = com::Invoke(*impl_->dispatcher, ISCDispatcher::kId, scd_method::kIsReady, &answer);
  if (hresult::Succeeded(r)) ready = answer;
  return r;
}

namespace {

// Puts `request` to `method` of the dispatcher with `more` parameters after
// it, the call carrying `descriptor` when it is one; the verdict comes back
// in the last parameter.
platform::HResult Ask(com::Unknown& dispatcher, std::int32_t method, const ScriptRequestInfo& request,
                      std::vector<com::Param> more, int descriptor, std::int32_t& verdict) {
  // The verdict holds kScriptAllow until an answer has been read, so callers must look at the
  // returned result first: a failed call leaves that same value.
  verdict = kScriptAllow;
  std::vector<com::Param> args;
  try {
    // Whatever goes wrong while encoding, the over-long request included, is reported as
    // kOutOfMemory.
    args.emplace_back(ScriptRequestToVariant(request));
  } catch (const std::exception&) {
    return hresult::kOutOfMemory;
  }
  for (auto& p : more) args.push_back(std::move(p));
  // The empty parameter is the slot for the verdict. Its index is kept because `args` is passed to
  // the call and read again afterwards.
  args.emplace_back();
  const std::size_t last = args.size() - 1;
  platform::HResult r = hresult::kFail;
  {
    // The scope ties the descriptor to this one call. CheckScript passes -1 for a call that
    // carries none.
    const com::DescriptorScope carry(descriptor);
    r = dispatcher.Invoke(ISCDispatcher::kId, method, args);
  }
  if (hresult::Failed(r)) return r;
  std::int32_t answer = kScriptAllow;
  // A call that succeeded but left the slot missing, empty or not convertible to a number counts
  // as a failure, not as a verdict.
  if (args.size() <= last || args[last].value.IsEmpty() || hresult::Failed(com::detail::FromParam(args[last], answer)))
    return hresult::kUnexpected;
  verdict = answer;
  return r;
}

}  // namespace

platform::HResult ScriptDispatcherClient::CheckScript(const ScriptRequestInfo& request, std::int32_t& verdict) {
  return Ask(*impl_->dispatcher, scd_method::kCheckScript, request, {}, -1, verdict);
}

platform::HResult ScriptDispatcherClient::CheckScriptDescriptor(const ScriptRequestInfo& request,
                                                                const std::u16string& units, std::int32_t& verdict) {
  verdict = kScriptAllow;
  const std::size_t bytes = units.size() * sizeof(char16_t);
  // Tested before the text is copied, and against the same limit OpenScriptDescriptor gives when
  // it opens the view.
  if (bytes > kMaxScriptDescriptorBytes) return hresult::kOutOfMemory;
  // The units as little-endian bytes, as they travel in a request.
  std::string text(bytes, '\0');
  // Low byte first whatever the host's byte order: unit 0x0416 is stored as 16 04.
  for (std::size_t i = 0; i < units.size(); ++i) {
    text[2 * i] = static_cast<char>(units[i] & 0xFF);
    text[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  const platform::UniqueFd file = platform::io::CreateSealedMemory("norva-script", text);
  // The sealed memory has its own copy by now, so this one is given up before the call, which may
  // wait for an answer.
  text.clear();
  text.shrink_to_fit();
  if (!file) return hresult::kOutOfMemory;
  // The request goes without its script, since the text travels in the descriptor; the copy leaves
  // the caller's request untouched.
  ScriptRequestInfo head = request;
  head.script.clear();
  std::vector<com::Param> size;
  // The size is in bytes, not units: three units are sent as 6. `file` stays open until Ask has
  // returned.
  size.emplace_back(oleaut::Variant::UI4(static_cast<std::uint32_t>(bytes)));
  return Ask(*impl_->dispatcher, scd_method::kCheckScriptDescriptor, head, std::move(size), file.get(), verdict);
}

bool ScriptDispatcherClient::Connected() const { return impl_->connection && impl_->connection->Connected(); }

}  // namespace Tarsk::Rpc
