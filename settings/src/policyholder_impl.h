// Member definitions of PolicyHolder<T>, included by the units that
// instantiate the holders of their policy records.
#pragma once

#include "tarsk/settings/param_form.h"
#include "tarsk/settings/policyholder.h"

namespace Tarsk::Settings {

template <class T>
PolicyHolder<T>::PolicyHolder() : policy_(std::make_unique<T>()) {}

template <class T>
PolicyHolder<T>::PolicyHolder(const T& policy) : policy_(std::make_unique<T>(policy)) {}

template <class T>
PolicyHolder<T>::~PolicyHolder() = default;

template <class T>
std::shared_ptr<PolicyHolderBase> PolicyHolder<T>::Clone() const {
  return std::make_shared<PolicyHolder<T>>(*policy_);
}

template <class T>
void PolicyHolder<T>::Save(Quenta::Serialization::IContainer& container) const {
  SaveParamRecord(*policy_, container);
}

template <class T>
void PolicyHolder<T>::Load(const Quenta::Serialization::IContainer& container) {
  LoadParamRecord(*policy_, container);
}

}  // namespace Tarsk::Settings
