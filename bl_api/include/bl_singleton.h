// Base of the process-wide services.
//
// Instance() creates the one object of the service class on first use (the language
// guarantees a single construction when threads race) and it lives until normal
// process exit, destroyed in reverse order of creation; a service that threads
// may still use while the process exits (the log manager) specialises Instance()
// to keep its object for ever. Instance() does not start
// the service: its owner calls Init(context) and, to stop it, UnInit(context).
// A service class whose constructor is private declares BlSingleton<itself> a friend.
#pragma once

namespace bl {

template <class T>
class BlSingleton {
 public:
  static T& Instance() {
    static T instance;
    return instance;
  }

  virtual bool Init(void* context) = 0;
  virtual bool UnInit(void* context) = 0;

 protected:
  BlSingleton() = default;
  // Not virtual: a singleton is never destroyed through a base pointer.
  ~BlSingleton() = default;
  BlSingleton(const BlSingleton&) = delete;
  BlSingleton& operator=(const BlSingleton&) = delete;
};

}  // namespace bl
