// Storage that starts zeroed and reports a lack of memory as a null
// result instead of an exception: the engine and the access layer record
// that as an error of the operation (no memory) and go on.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

// Makes v hold n zero elements and returns its storage, or null when there
// is no memory for them (v is then left empty).
template <class T>
T* zeroed_storage(std::vector<T>& v, size_t n) {
  try {
    v.assign(n, T{});
  } catch (const std::bad_alloc&) {
    v.clear();
    return nullptr;
  }
  return v.data();
}
// A new value-initialised T (every member zero or its default), owned by
// the result, or null when there is no memory for it.  D is the deleter of
// a type that state.h names before it is defined.
template <class T, class D = std::default_delete<T>>
std::unique_ptr<T, D> zeroed_object() noexcept {
  try {
    return std::unique_ptr<T, D>(std::make_unique<T>().release());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
