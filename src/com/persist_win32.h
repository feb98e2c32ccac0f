// How a Windows container keeps the control's settings with its document: the three
// persistence interfaces of the object a host gets, all over the control's one property
// exchange (control/persistence.cpp), so they carry the same keys, types, defaults and version.
//
//   IPersistPropertyBag  each setting under its key as a VARIANT of its type: _Version,
//                        _ExtentX and _ExtentY (VT_UI4, VT_I4), ComPort (VT_I2), BaudRate and
//                        I2CBaudRate (VT_UI4), AckDetect and Pullups (VT_BOOL), lTriggerType
//                        and the slave addresses (VT_UI2). Loading takes any type the bag
//                        converts to a number (a form file gives text back), and a missing key
//                        its default.
//   IPersistStreamInit   the same entries in a stream of their own (WriteEntries below)
//   IPersistStorage      that stream, as "Contents", in the container's storage
//
// Loading stores the fields and nothing else, as the exchange does: a bad value refuses the
// whole load and changes nothing, the modified flag ends clear, and the port is never opened.
#pragma once

#include <string>

#include "framework/olecontrol.h"
#include "framework/propexchange.h"

#include <windows.h>
// After windows.h, which they build on.
#include <objidl.h>
#include <ocidl.h>

namespace quenlo_win32 {

// The stream form of a bag: "QPX1", a 16-bit count, then per entry its type (1 byte), the
// length of its key (1 byte), the key, and the value at its type's width, little-endian.
HRESULT WriteEntries(const quenlo::PropertyBag& bag, IStream* stream);
HRESULT ReadEntries(IStream* stream, quenlo::PropertyBag& bag);
// The bytes WriteEntries writes for bag.
ULONG EntriesSize(const quenlo::PropertyBag& bag);

// The persistence interfaces, for the object a host gets to derive from; it answers for
// IUnknown and gives the control.
class PersistObject : public IPersistStreamInit,
                      public IPersistStorage,
                      public IPersistPropertyBag {
 public:
  // IPersist, through each of them.
  STDMETHODIMP GetClassID(CLSID* clsid) override;
  // IPersistStreamInit and IPersistStorage.
  STDMETHODIMP IsDirty() override;
  // IPersistStreamInit and IPersistPropertyBag.
  STDMETHODIMP InitNew() override;
  // IPersistStreamInit.
  STDMETHODIMP Load(IStream* stream) override;
  STDMETHODIMP Save(IStream* stream, BOOL clear_dirty) override;
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
  // IPersistStorage.
  STDMETHODIMP InitNew(IStorage* storage) override;
  STDMETHODIMP Load(IStorage* storage) override;
  STDMETHODIMP Save(IStorage* storage, BOOL same_as_load) override;
  STDMETHODIMP SaveCompleted(IStorage* storage) override;
  STDMETHODIMP HandsOffStorage() override;
  // IPersistPropertyBag.
  STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
  STDMETHODIMP Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) override;

 protected:
  PersistObject() = default;
  ~PersistObject();
  PersistObject(const PersistObject&) = delete;
  PersistObject& operator=(const PersistObject&) = delete;

  virtual quenlo::COleControl& PersistedControl() = 0;

 private:
  HRESULT LoadBag(const quenlo::PropertyBag& bag, std::string* error);
  void HoldStorage(IStorage* storage);

  // The storage a container lends between InitNew or Load and HandsOffStorage.
  IStorage* storage_ = nullptr;
};

}  // namespace quenlo_win32
