// What a Windows container uses to place the control on a form: the embedding interfaces of
// the object a host gets, over the control's own size and drawing rules.
//
//   IOleObject     the client site (whose ambient properties say design time or run time),
//                  the extent in HIMETRIC (the container proposes, the control answers with
//                  its own: bitmap 202's 127 x 33 pixels at design time, 0 x 0 at run time),
//                  the miscellaneous status, the verbs (the properties verb opens the property
//                  frame on the control's page; the activating verbs activate in place, hide
//                  deactivates), Close (which deactivates first)
//   IOleControl    no mnemonics; an ambient property change is read again at the next use
//   IViewObject2   Draw: bitmap 202 stretched to the bounds at design time, nothing at run
//                  time; GetExtent as IOleObject's
//   IQuickActivate the site, the event sink and the extent in one call
//   IOleInPlaceObject, IOleInPlaceActiveObject
//                  in-place activation in a site's window: while active the control has a
//                  child window of the site's at the position rectangle, painted as Draw
//                  paints (bitmap 202 at design time; hidden at run time, where the control
//                  takes no room), moved and clipped by SetObjectRects. UI activation tells the
//                  site and the frame, and asks for no border space: the control has no menus,
//                  tools or accelerators, and takes no keyboard input.
//
// Ambient properties are read from the site's IDispatch each time the control asks, so a
// container that switches between designing and running is followed at once.
//
// Threading: apartment. Every call comes on the thread that made the object.
#pragma once

#include "framework/olecontrol.h"

#include <windows.h>
// After windows.h, which they build on.
#include <ocidl.h>
#include <oleidl.h>

namespace quenlo_win32 {

class EmbeddedObject : public IOleObject,
                       public IOleControl,
                       public IViewObject2,
                       public IQuickActivate,
                       public IOleInPlaceObject,
                       public IOleInPlaceActiveObject {
 public:
  // IOleObject.
  STDMETHODIMP SetClientSite(IOleClientSite* site) override;
  STDMETHODIMP GetClientSite(IOleClientSite** site) override;
  STDMETHODIMP SetHostNames(LPCOLESTR app, LPCOLESTR object) override;
  STDMETHODIMP Close(DWORD save_option) override;
  STDMETHODIMP SetMoniker(DWORD which, IMoniker* moniker) override;
  STDMETHODIMP GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
  STDMETHODIMP InitFromData(IDataObject* data, BOOL creation, DWORD reserved) override;
  STDMETHODIMP GetClipboardData(DWORD reserved, IDataObject** data) override;
  STDMETHODIMP DoVerb(LONG verb, LPMSG message, IOleClientSite* site, LONG index, HWND parent,
                      LPCRECT rect) override;
  STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
  STDMETHODIMP Update() override;
  STDMETHODIMP IsUpToDate() override;
  STDMETHODIMP GetUserClassID(CLSID* clsid) override;
  STDMETHODIMP GetUserType(DWORD form, LPOLESTR* name) override;
  STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override;
  STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override;
  STDMETHODIMP Advise(IAdviseSink* sink, DWORD* connection) override;
  STDMETHODIMP Unadvise(DWORD connection) override;
  STDMETHODIMP EnumAdvise(IEnumSTATDATA** advise) override;
  STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) override;
  STDMETHODIMP SetColorScheme(LOGPALETTE* palette) override;
  // IOleControl.
  STDMETHODIMP GetControlInfo(CONTROLINFO* info) override;
  STDMETHODIMP OnMnemonic(MSG* message) override;
  STDMETHODIMP OnAmbientPropertyChange(DISPID dispid) override;
  STDMETHODIMP FreezeEvents(BOOL freeze) override;
  // IViewObject2.
  STDMETHODIMP Draw(DWORD aspect, LONG index, void* aspect_info, DVTARGETDEVICE* target,
                    HDC target_dc, HDC dc, LPCRECTL bounds, LPCRECTL window_bounds,
                    BOOL(STDMETHODCALLTYPE* cont)(ULONG_PTR), ULONG_PTR cont_arg) override;
  STDMETHODIMP GetColorSet(DWORD aspect, LONG index, void* aspect_info, DVTARGETDEVICE* target,
                           HDC target_dc, LOGPALETTE** colors) override;
  STDMETHODIMP Freeze(DWORD aspect, LONG index, void* aspect_info, DWORD* freeze) override;
  STDMETHODIMP Unfreeze(DWORD freeze) override;
  STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
  STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
  STDMETHODIMP GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* target, LPSIZEL size) override;
  // IQuickActivate.
  STDMETHODIMP QuickActivate(QACONTAINER* container, QACONTROL* control) override;
  STDMETHODIMP SetContentExtent(LPSIZEL size) override;
  STDMETHODIMP GetContentExtent(LPSIZEL size) override;
  // IOleWindow, of both in-place interfaces.
  STDMETHODIMP GetWindow(HWND* window) override;
  STDMETHODIMP ContextSensitiveHelp(BOOL enter) override;
  // IOleInPlaceObject.
  STDMETHODIMP InPlaceDeactivate() override;
  STDMETHODIMP UIDeactivate() override;
  STDMETHODIMP SetObjectRects(LPCRECT position, LPCRECT clip) override;
  STDMETHODIMP ReactivateAndUndo() override;
  // IOleInPlaceActiveObject.
  STDMETHODIMP TranslateAccelerator(LPMSG message) override;
  STDMETHODIMP OnFrameWindowActivate(BOOL activate) override;
  STDMETHODIMP OnDocWindowActivate(BOOL activate) override;
  STDMETHODIMP ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window, BOOL frame) override;
  STDMETHODIMP EnableModeless(BOOL enable) override;

 protected:
  EmbeddedObject() = default;
  ~EmbeddedObject();
  EmbeddedObject(const EmbeddedObject&) = delete;
  EmbeddedObject& operator=(const EmbeddedObject&) = delete;

  // The site's ambient UserMode: true (running) without a site or an answer.
  bool SiteUserMode();
  virtual quenlo::COleControl& EmbeddedControl() = 0;
  // Connects sink to the control's events, as IConnectionPoint::Advise does.
  virtual HRESULT AdviseEvents(IUnknown* sink, DWORD* cookie) = 0;

 private:
  // The activating verbs: in place, then with the UI when ui holds. E_NOINTERFACE without an
  // in-place site, OLE_E_NOT_INPLACEACTIVE when the site refuses.
  HRESULT ActivateInPlace(bool ui);
  // The window shown at design time only, and painted again.
  void FollowUserMode();
  void PaintWindow(HDC dc);
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  IOleClientSite* site_ = nullptr;
  IOleAdviseHolder* advise_ = nullptr;
  IAdviseSink* view_sink_ = nullptr;
  DWORD view_aspects_ = 0;
  DWORD view_flags_ = 0;
  // While in-place active: the site, its frame and document windows, the control's window.
  IOleInPlaceSite* in_place_site_ = nullptr;
  IOleInPlaceFrame* frame_ = nullptr;
  IOleInPlaceUIWindow* document_ = nullptr;
  HWND window_ = nullptr;
  bool ui_active_ = false;
};

}  // namespace quenlo_win32
