// Lifecycle interface of the process-wide service object, driven by the daemon
// shell on the main thread in a fixed order.
#ifndef BF_ISERVICE_H
#define BF_ISERVICE_H

class IService {
 public:
  virtual bool Init(const char* dir, const char* file) = 0;
  virtual void BeforeStart(int status) = 0;
  virtual bool Start() = 0;
  virtual void AfterStart() = 0;
  virtual void BeforeStop() = 0;
  virtual void Stop() = 0;
  virtual void AfterStop() = 0;
  virtual ~IService() {}
};

#endif  // BF_ISERVICE_H
