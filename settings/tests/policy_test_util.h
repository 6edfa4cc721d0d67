// Helpers for the policy tests: a mutator that changes every value of a
// record (through the records' own element tables, so nested records and
// lists are reached too), and round trips through the binary and the XML
// forms of the parameter form.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "quenta/serialization/stldtree.h"
#include "quenta/xml/xml_container.h"
#include "quenta/xml/xml_element.h"
#include "tarsk/settings/param_form.h"
#include "tarsk/settings/policyholder.h"

namespace Tarsk::Settings::Testing {

namespace QS = Quenta::Serialization;

// Flags the mutator gives the n-th policy field it meets: enforced, keep
// current and the lock attributes (which are never written back).
struct MutateState {
  int fieldIndex = 0;
};

template <class T>
void Mutate(T& value, MutateState& state);

template <class R>
void MutateRecord(R& record, MutateState& state) {
  std::apply([&](const auto&... spec) { (Mutate(record.*(spec.member), state), ...); },
             detail::ParamFieldsOf<R>());
}

template <class T>
void Mutate(T& value, MutateState& state) {
  if constexpr (std::is_same_v<T, bool>) {
    value = !value;
  } else if constexpr (std::is_integral_v<T>) {
    value = static_cast<T>(value + 7);
  } else if constexpr (std::is_enum_v<T>) {
    value = static_cast<T>(static_cast<std::int32_t>(value) + 7);
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    value += L"\x00e9x";
  } else if constexpr (std::is_same_v<T, std::string>) {
    value += "10.0.0.1";
  } else if constexpr (std::is_same_v<T, ByteBlock>) {
    value.push_back(0x00);
    value.push_back(0xFE);
  } else if constexpr (detail::IsScalarList<T>::value) {
    value.push_back(typename T::value_type{});
    Mutate(value.back(), state);
  } else if constexpr (detail::IsRecordList<T>::value) {
    using E = typename T::value_type::element_type;
    E first;
    MutateRecord(first, state);
    value.push_back(first);
    value.push_back(E{});
  } else if constexpr (detail::IsSettingField<T>::value) {
    Mutate(value.value, state);
  } else if constexpr (detail::IsPolicyField<T>::value) {
    const int n = state.fieldIndex++;
    Mutate(value.Value, state);
    value.Mandatory = n % 2 == 0;
    value.KeepCurrent = n % 3 == 0;
    value.ValueLocked = true;
    value.LockPolicy = L"policy";
    value.LockGroup = L"group";
  } else {
    MutateRecord(value, state);
  }
}

// The record as a reader gets it back: the lock attributes are not written.
template <class T>
void ClearLockAttributes(T& value) {
  if constexpr (detail::IsPolicyField<T>::value) {
    value.ValueLocked = false;
    value.LockPolicy.clear();
    value.LockGroup.clear();
  } else if constexpr (ParamSchemaRecord<T>) {
    std::apply([&](const auto&... spec) { (ClearLockAttributes(value.*(spec.member)), ...); },
               ParamSchema<T>::kFields);
  }
}

template <class P>
P Busy() {
  P p;
  MutateState state;
  MutateRecord(p, state);
  return p;
}

// Save, the binary form, Load into a new holder of the same type.
inline PolicyHolderPtr ThroughBinary(const PolicyHolderBase& source) {
  auto c = QS::StlDTree::CreateContainer();
  source.Save(*c);
  auto stored = QS::StlDTree::CreateContainer(QS::StlDTree::ToBinary(*c));
  auto back = CreatePolicyHolder(static_cast<std::uint32_t>(source.GetPolicyType()));
  back->Load(*stored);
  return back;
}

// Save, an XML text (elements found by name only), Load into a new holder.
inline PolicyHolderPtr ThroughXml(const PolicyHolderBase& source, std::string* text = nullptr) {
  namespace Xml = QS::Xml;
  auto doc = Xml::XmlDocument::Create();
  source.Save(*Xml::CreateContainer(doc->CreateDocumentElement(L"Policy")));
  const std::string saved = doc->Save();
  if (text != nullptr) *text = saved;
  auto parsed = Xml::XmlDocument::Parse(saved);
  auto back = CreatePolicyHolder(static_cast<std::uint32_t>(source.GetPolicyType()));
  back->Load(*Xml::CreateConstContainer(parsed->DocumentElement()));
  return back;
}

template <class P>
const P& RecordOf(const PolicyHolderPtr& holder) {
  auto typed = std::dynamic_pointer_cast<PolicyHolder<P>>(holder);
  if (!typed) throw std::runtime_error("holder of another policy type");
  return typed->GetPolicy();
}

}  // namespace Tarsk::Settings::Testing
