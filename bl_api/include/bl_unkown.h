// Intrusive reference count for objects shared between threads, and its holder.
//
// A BlUnkown starts with one reference owned by its creator; Release deletes the
// object (through its virtual destructor) when the count reaches 0. Each object's
// count is guarded by its own mutex, so AddRef/Release may come from any thread.
// A count that is not positive in AddRef/Release is a programming error and aborts
// with the standard assertion message, in every build type.
#pragma once

#include <cstdint>

#include "bl_mutex.h"

namespace bl {

class BlUnkown {
 public:
  BlUnkown();
  virtual ~BlUnkown();
  BlUnkown(const BlUnkown&) = delete;
  BlUnkown& operator=(const BlUnkown&) = delete;

  virtual int AddRef();
  // Returns the count after the release; 0 means the object was deleted.
  virtual int Release();
  virtual bool Init(void* context);
  virtual bool UnInit(void* context);

 private:
  int32_t _ref_count;
  BlMutex _mutex;
};

// Owns exactly one reference of the held object and gives it back when it goes out
// of scope. Move-only, so a reference can never be released twice.
template <class T>
class BlUnkownAutoPtr {
 public:
  // Adopts the reference the caller holds (no AddRef).
  explicit BlUnkownAutoPtr(T* ptr = nullptr) : _Myptr(ptr) {}
  BlUnkownAutoPtr(BlUnkownAutoPtr&& other) noexcept : _Myptr(other.release()) {}
  BlUnkownAutoPtr& operator=(BlUnkownAutoPtr&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  BlUnkownAutoPtr(const BlUnkownAutoPtr&) = delete;
  BlUnkownAutoPtr& operator=(const BlUnkownAutoPtr&) = delete;
  ~BlUnkownAutoPtr() { reset(); }

  T* get() const { return _Myptr; }
  T* operator->() const { return _Myptr; }
  T& operator*() const { return *_Myptr; }
  explicit operator bool() const { return _Myptr != nullptr; }

  // Hands the reference to the caller.
  T* release() {
    T* ptr = _Myptr;
    _Myptr = nullptr;
    return ptr;
  }
  // Gives back the held reference and adopts `ptr`.
  void reset(T* ptr = nullptr) {
    T* old = _Myptr;
    _Myptr = ptr;
    if (old != nullptr && old != ptr) old->Release();
  }

 private:
  T* _Myptr;
};

}  // namespace bl
