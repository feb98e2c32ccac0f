// A control as an object of the object model: what a class factory hands a host. It answers for
// IUnknown, IDispatch (also under the IID of the control's own dispatch interface) and
// IOleControlObject, the host's side of a control: identity, the site, the window loop,
// persistence, size and drawing, the properties verb.
//
// The object owns the control and destroys it with its last reference, on the thread that
// made it. While it lives it keeps its module loaded.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/com.h"
#include "framework/olecontrol.h"

namespace quenlo {

constexpr IID IID_IOleControlObject{
    0x0F5A9C21, 0x7B3E, 0x4D86, {0xA4, 0x1C, 0x62, 0xE9, 0x0B, 0x57, 0xD3, 0x18}};

class IOleControlObject : public IUnknown {
 public:
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
  virtual uint32_t GetMiscStatus() = 0;
  // The user type name, from the module's strings.
  virtual std::string GetUserTypeName() = 0;
  // Up to max of the property pages' class IDs into pages; how many there are.
  virtual uint32_t GetPropPageIDs(CLSID* pages, uint32_t max) = 0;
  virtual HRESULT GetTypeLib(LCID lcid, const TypeLibrary** lib) = 0;

  // The host's site: ambient properties, the modified flag, the events. Null detaches.
  virtual void SetClientSite(ControlSite* site) = 0;
  // The control's window loop (platform/window.h): its descriptor, one round, a run.
  virtual WaitHandle WindowFd() = 0;
  virtual size_t PumpPending() = 0;
  virtual void RunFor(uint32_t ms) = 0;

  // Persistence. Load refuses a bad bag whole, with the reason in error.
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(const PropertyBag& bag, std::string* error) = 0;
  virtual HRESULT Save(PropertyBag* bag) = 0;
  virtual BOOL IsDirty() = 0;

  // The size on the container (HIMETRIC, changed to what the control takes) and a painting.
  virtual HRESULT SetExtent(SIZE* size) = 0;
  virtual HRESULT Draw(CDC* dc, const RECT& bounds) = 0;
  // Shows the property pages; fails, with the reason, when there is no display.
  virtual HRESULT ShowProperties(std::string* error) = 0;

  // The control itself, for a host built from the same sources as the module.
  virtual COleControl* GetControl() = 0;

 protected:
  ~IOleControlObject() = default;
};

class COleControlObject final : public IDispatch, public IOleControlObject {
 public:
  // dispatch_iid: the control's own dispatch interface.
  COleControlObject(std::unique_ptr<COleControl> control, const IID& dispatch_iid);
  ~COleControlObject();

  // IUnknown, through either base.
  HRESULT QueryInterface(const IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // IDispatch.
  HRESULT GetTypeInfoCount(uint32_t* count) override;
  HRESULT GetTypeInfo(uint32_t index, LCID lcid, const TypeInterface** info) override;
  HRESULT GetIDOfName(const char* name, DISPID* dispid) override;
  HRESULT Invoke(DISPID dispid, uint16_t flags, Variant* args, uint32_t count, Variant* result,
                 ExcepInfo* excep) override;

  // IOleControlObject.
  HRESULT GetClassID(CLSID* clsid) override;
  uint32_t GetMiscStatus() override;
  std::string GetUserTypeName() override;
  uint32_t GetPropPageIDs(CLSID* pages, uint32_t max) override;
  HRESULT GetTypeLib(LCID lcid, const TypeLibrary** lib) override;
  void SetClientSite(ControlSite* site) override;
  WaitHandle WindowFd() override;
  size_t PumpPending() override;
  void RunFor(uint32_t ms) override;
  HRESULT InitNew() override;
  HRESULT Load(const PropertyBag& bag, std::string* error) override;
  HRESULT Save(PropertyBag* bag) override;
  BOOL IsDirty() override;
  HRESULT SetExtent(SIZE* size) override;
  HRESULT Draw(CDC* dc, const RECT& bounds) override;
  HRESULT ShowProperties(std::string* error) override;
  COleControl* GetControl() override { return control_.get(); }

 private:
  std::unique_ptr<COleControl> control_;
  IID dispatch_iid_;
  std::atomic<uint32_t> refs_{1};
};

}  // namespace quenlo
