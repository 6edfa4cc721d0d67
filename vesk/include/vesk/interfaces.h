// The interceptor's own interfaces and the few COM interfaces its classes
// answer besides the active-scripting ones (platform/scripting.h).
#pragma once

#include <memory>
#include <string>

#include "platform/scripting.h"

namespace norvascr {

namespace ps = platform::scripting;
using platform::HResult;
using platform::Uuid;

// The proxy's check entry: S_OK when the text may run, E_FAIL when denied.
class ICheckScriptCode : public virtual ps::Object {  // _CheckScriptCode
 public:
  static constexpr Uuid kIid{0xA54A064C, 0x54B9, 0x4DA4, {0x88, 0xBE, 0x88, 0x97, 0x37, 0x2B, 0x24, 0x7F}};
  virtual HResult CheckScriptCode(const ps::Bstr& code) = 0;
};

// What the site wrapper answers the engine's look-up of the interceptor's
// own named items from.
class IGlobalObject : public virtual ps::Object {
 public:
  static constexpr Uuid kIid{0x2ECCD380, 0xF473, 0x4136, {0xAC, 0x07, 0x87, 0xC6, 0x4C, 0x44, 0x0C, 0x6B}};
  virtual HResult UnknownByName(const wchar_t* name, ps::ObjectRef* out) = 0;
  virtual HResult TypeInfoByName(const wchar_t* name, std::shared_ptr<ps::ITypeInfo>* out) = 0;
};

class IInternalSite : public virtual ps::Object {  // _InternalSite
 public:
  static constexpr Uuid kIid{0xE38D2871, 0x70EB, 0x4542, {0x98, 0x2D, 0x9B, 0xA8, 0x54, 0x55, 0x51, 0x4A}};
  virtual HResult SetGlobalObject(const std::shared_ptr<IGlobalObject>& object) = 0;
};

// The JScript global object wrapper's dual interface: eval is member 0.
class IJSGlobalObject : public virtual ps::Object {
 public:
  static constexpr Uuid kIid{0x4BD7904F, 0x56B6, 0x463B, {0xAB, 0xD3, 0x62, 0x88, 0x9F, 0xDE, 0x4F, 0xB9}};
  virtual HResult eval(const ps::Var& str, const ps::Var& other, ps::Var* result) = 0;  // NOLINT: its member name
};

// The coclass's dual interface, without members.
inline constexpr Uuid kIidRookJavaScript{0xA0D4F555, 0x0270, 0x42C3, {0xAA, 0x30, 0x0E, 0xD8, 0xCA, 0xC9, 0x4B, 0x62}};
inline constexpr Uuid kLibidScriptEngine{0xC72B4F30, 0x87C1, 0x4727, {0xA8, 0xB5, 0x07, 0x5E, 0xE4, 0x02, 0x63, 0x15}};
// The registry script's class, not served by the module.
inline constexpr Uuid kClsidEngineScript{0xC4E32B0B, 0x967B, 0x4E4D, {0x9C, 0xD9, 0x6A, 0x34, 0x32, 0xC9, 0x0E, 0x3D}};

class ISupportErrorInfo : public virtual ps::Object {
 public:
  static constexpr Uuid kIid{0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
  virtual HResult InterfaceSupportsErrorInfo(const Uuid& iid) = 0;
};

class IConnectionPointContainer : public virtual ps::Object {
 public:
  static constexpr Uuid kIid{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  virtual HResult FindConnectionPoint(const Uuid& iid, ps::ObjectRef* point) = 0;
};

class IProvideClassInfo2 : public virtual ps::Object {
 public:
  static constexpr Uuid kIid{0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
  virtual HResult GetClassInfo(std::shared_ptr<ps::ITypeInfo>* info) = 0;
  virtual HResult GetGUID(std::uint32_t kind, Uuid* guid) = 0;
};

// A type information that names one interface or class.
std::shared_ptr<ps::ITypeInfo> TypeInfoOf(const Uuid& guid);

}  // namespace norvascr
