// Untrusted XML: parse it and walk every entry as a container would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quenta/serialization/errors.h"
#include "quenta/xml/xml_container.h"

using namespace Quenta::Serialization;
using namespace Quenta::Serialization::Xml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    // The cap here is 1 MiB, below the 16 MiB default.
    auto doc = XmlDocument::Parse(std::string_view(reinterpret_cast<const char*>(data), size), 1u << 20);
    auto root = doc->DocumentElement();
    auto c = CreateConstContainer(root);
    const Tag tags[] = {{1, L"a"}, {2, L"element"}, {3, L"__VersionInfo"}};
    for (const Tag& t : tags) {
      // One try per tag: the first failing read skips the remaining reads of that tag only, so the
      // array walk is reached just by an entry whose text also converts to a string, bytes and a
      // number.
      try {
        std::wstring w;
        c->Read(t, w);
        Bytes b;
        c->Read(t, b);
        std::int32_t n = 0;
        c->Read(t, n);
        auto a = c->GetArray(t);
        // Size() counts the items anew on each pass; the limit of 64 bounds the walk.
        for (std::uint32_t i = 0; i < a->Size() && i < 64; ++i) {
          std::uint64_t u = 0;
          a->Get(i, u);
        }
      } catch (const Quenta::Error&) {
      }
    }
    (void)doc->Save();
  } catch (const Quenta::Error&) {
  }
  return 0;
}
