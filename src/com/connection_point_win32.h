// The connection point of an event interface, for a Windows host's sinks (script engines'
// ConnectObject, WithEvents in VBA, event handlers of .NET): Advise, Unadvise, the enumeration
// of connections, and Fire, which calls every sink's Invoke on the caller's thread.
//
// The point is part of its container: it lives and dies with it, its AddRef and Release are
// the container's, and the container answers for it in FindConnectionPoint. Objects the module
// hands out keep the module loaded while they live (ModuleObject).
//
// Threading: apartment. Advise, Unadvise and Fire run on the thread that made the container.
#pragma once

#include <vector>

#include <windows.h>
// After windows.h, which it builds on.
#include <ocidl.h>
#include <olectl.h>

namespace quenlo_win32 {

// Counts in the module's lock while it lives, so DllCanUnloadNow says no until it is gone.
class ModuleObject {
 public:
  ModuleObject();
  ~ModuleObject();
  ModuleObject(const ModuleObject&) = delete;
  ModuleObject& operator=(const ModuleObject&) = delete;
};

class EventConnectionPoint final : public IConnectionPoint {
 public:
  // owner: the container this point belongs to (not referenced: it owns the point); iid: the
  // event interface.
  EventConnectionPoint(IConnectionPointContainer& owner, const IID& iid);
  ~EventConnectionPoint();
  EventConnectionPoint(const EventConnectionPoint&) = delete;
  EventConnectionPoint& operator=(const EventConnectionPoint&) = delete;

  const IID& Interface() const { return iid_; }
  size_t Connections() const { return sinks_.size(); }

  // Calls Invoke(dispid) of each sink, in the order they were advised, with params as they
  // are. A sink advised or unadvised by a handler takes part from the next event on; each is
  // kept alive for its call.
  void Fire(DISPID dispid, DISPPARAMS* params);

  // IUnknown, the container's count.
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IConnectionPoint.
  STDMETHODIMP GetConnectionInterface(IID* iid) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) override;
  // The sink must answer for the event interface or, failing that, IDispatch.
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
  STDMETHODIMP Unadvise(DWORD cookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections** out) override;

 private:
  struct Sink {
    DWORD cookie;
    IDispatch* sink;  // one reference
  };
  IConnectionPointContainer& owner_;
  IID iid_;
  std::vector<Sink> sinks_;
  DWORD next_cookie_ = 1;
};

// A new enumerator of the given points (each referenced while it lives), for
// EnumConnectionPoints; null when memory ran out.
IEnumConnectionPoints* NewConnectionPointEnumerator(const std::vector<IConnectionPoint*>& points);

}  // namespace quenlo_win32
