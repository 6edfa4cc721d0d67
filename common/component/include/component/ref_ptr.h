// One counted reference on an object of the component contract (anything
// with AddRef and Release: the task objects, the engine scanner, the object
// system's streams, the file objects), released when the holder goes, on
// every path out.
//
//   RefPtr<ADTASK::IScanTask> task;
//   library->QueryTaskInterface(task.put());  // the reference handed out is the holder's
//   auto object = AdoptRef(new FileObject(std::move(fd), name));  // a new object's first reference
//   RefPtr<IEngineScanner> kept = ShareRef(mission->scanner);     // a reference of its own
//
// The pointers that cross the contract stay plain (the mission record, the
// out-parameters, the records' external objects): the holder lives on each
// side of it, never in it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace component::framework {

template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): a null holder reads as null
  ~RefPtr() { reset(); }

  RefPtr(const RefPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  RefPtr(RefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // From a holder of a derived interface or class.
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(const RefPtr<U>& other) : p_(other.get()) {  // NOLINT(google-explicit-constructor)
    if (p_) p_->AddRef();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(RefPtr<U>&& other) noexcept : p_(other.release()) {}  // NOLINT(google-explicit-constructor)

  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  // Takes over a reference the caller holds.
  static RefPtr Adopt(T* p) noexcept {
    RefPtr holder;
    holder.p_ = p;
    return holder;
  }
  // Takes a reference of its own.
  static RefPtr Share(T* p) noexcept {
    if (p) p->AddRef();
    return Adopt(p);
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Releases what is held and gives the place for an out-parameter that
  // hands out a reference (QueryTaskInterface, OpenStream, CreateEnum).
  T** put() noexcept {
    reset();
    return &p_;
  }
  // Gives the reference up to the caller, who releases it.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

 private:
  T* p_ = nullptr;
};

template <class T>
RefPtr<T> AdoptRef(T* p) noexcept {
  return RefPtr<T>::Adopt(p);
}

template <class T>
RefPtr<T> ShareRef(T* p) noexcept {
  return RefPtr<T>::Share(p);
}

}  // namespace component::framework
