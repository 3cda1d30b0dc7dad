#pragma once
// A shared library opened on its first use instead of at program start. A file that stands in for
// a library defines the library's entry points with QM_FORWARD_TO_LIBRARY; each finds the
// library's own function on first call and forwards to it, so programs link against those
// definitions and never carry the library until it is used.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace qm::platform {

class LazyLibrary {
public:
    explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}

    // The library's function `name`. Throws std::runtime_error when the library cannot be opened
    // (the next call tries again) or lacks the function.
    template <class Function>
    Function entry(const char* name) const {
        void* f = dlsym(handle(), name);
        if (!f) throw std::runtime_error(std::string(soname_) + " lacks " + name);
        return reinterpret_cast<Function>(f);
    }

private:
    void* handle() const {
        // Never closed; a library that is already loaded (linked at start-up) is found as it is.
        void* h = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (!h) throw std::runtime_error(std::string("cannot load ") + soname_ + ": " + dlerror());
        return h;
    }
    const char* soname_;
};

}  // namespace qm::platform

// Defines the entry point `name` of `library` (a LazyLibrary) with its declared return type and
// parameters, forwarding the arguments to the library's own.
#define QM_FORWARD_TO_LIBRARY(library, ret, name, params, args)                          \
    ret name params {                                                                     \
        static const auto real = (library).entry<decltype(&name)>(#name);                \
        return real args;                                                                 \
    }
