// Units of work for the task pool.
//
// A BlTask is created with one reference and handed to the pool, whose worker calls
// Run() once and then Destroy() once and never touches it again (a task still queued
// when the pool shuts down is deleted directly). BlPtrTask runs one member function
// of a reference-counted object with one stored argument; it holds a reference to
// the object from creation until it is destroyed, whether it ran or not.
#pragma once

#include <new>
#include <string>

#include "bl_unkown.h"

namespace bl {

class BlTask : public BlUnkown {
 public:
  BlTask() = default;
  ~BlTask() override = default;

  virtual void Run() = 0;
  virtual void Destroy() = 0;

  std::string m_name;
};

template <class A>
struct Tuple1 {
  explicit Tuple1(const A& a) : arg(a) {}
  A arg;
};

template <class A>
Tuple1<A>* GetTuple(const A& a) {
  return new Tuple1<A>(a);
}

// Calls `func` on `obj` (virtually when `func` names a virtual function) with the
// argument held by `param`; the function's result is discarded.
template <class ObjT, class FuncT, class A>
void RunFunction(ObjT* obj, FuncT func, Tuple1<A>* param) {
  (obj->*func)(param->arg);
}

template <class ObjT, class FuncT, class ParamT>
class BlPtrTask : public BlTask {
 public:
  BlPtrTask(ObjT* obj, FuncT func, const char* name, ParamT* param)
      : m_pObj(obj), m_pFunc(func), m_param(param) {
    m_name = name != nullptr ? name : "";
    if (m_pObj != nullptr) m_pObj->AddRef();
  }
  ~BlPtrTask() override {
    if (m_pObj != nullptr) {
      m_pObj->Release();
      m_pObj = nullptr;
    }
    delete m_param;
    m_param = nullptr;
  }

  void Run() override { RunFunction(m_pObj, m_pFunc, m_param); }
  void Destroy() override { delete this; }

 private:
  ObjT* m_pObj;
  FuncT m_pFunc;
  ParamT* m_param;
};

// Null when the task cannot be allocated (the argument holder is then freed too).
template <class ObjT, class FuncT, class A>
BlTask* CreatePtrTask2(ObjT* obj, FuncT func, const char* name, const A& arg) {
  Tuple1<A>* param = GetTuple(arg);
  BlTask* task = new (std::nothrow) BlPtrTask<ObjT, FuncT, Tuple1<A>>(obj, func, name, param);
  if (task == nullptr) delete param;
  return task;
}

}  // namespace bl
