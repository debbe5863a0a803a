// A system library loaded when a feature first needs it rather than at
// start-up. The command-line tool links neither libsystemd (the sleep
// inhibitor) nor libcrypto (the trace's digest): loading them and their
// own dependencies at every start doubled the tool's resident memory and
// start-up work, for features most runs never use.
#pragma once

#include <dlfcn.h>

#include <string>

namespace kavrix {

class SharedLibrary {
 public:
  // Loads SONAME (e.g. "libsystemd.so.0") once per process; the library
  // stays loaded until the process ends, as a linked one would.
  explicit SharedLibrary(const char* soname)
      : m_handle(::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
    if (m_handle == nullptr) {
      const char* text = ::dlerror();
      m_error = text != nullptr ? text : std::string("cannot load ") + soname;
    }
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const std::string& Error() const { return m_error; }

  // Looks up NAME as a function of the type of *fn; false (and *fn null)
  // when the library is not loaded or lacks it.
  template <typename Fn>
  bool Bind(const char* name, Fn** fn) {
    *fn = m_handle != nullptr ? reinterpret_cast<Fn*>(::dlsym(m_handle, name)) : nullptr;
    if (*fn == nullptr && m_error.empty()) m_error = std::string("no symbol ") + name;
    return *fn != nullptr;
  }

 private:
  void* m_handle;
  std::string m_error;
};

}  // namespace kavrix
