// Owning pointer for GObjects: unref on destruction.
#pragma once

#include <glib-object.h>

#include <memory>

namespace qv::platform {

struct GObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace qv::platform
