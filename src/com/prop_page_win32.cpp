// The property page on Windows.
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "com/prop_page.h"
#include "framework/dialog.h"

// The Windows headers after the library's: they define S_OK, TRUE and others as macros.
#include "com/automation_win32.h"
#include "com/connection_point_win32.h"
#include "com/prop_page_win32.h"

namespace quenlo_win32 {

namespace {

// Implements a COM property page whose window is a dialog made from a resource of the module that
// holds this code. A host gets the page from NewPropertyPage with one reference, then calls
// Activate to create the window under a parent; Show, Move and Deactivate work on that window and
// answer E_UNEXPECTED while there is none. The title and the dialog's measurements come from the
// view of a portable page object, so GetPageInfo works before activation too. The page keeps
// references on its site and objects until they are replaced or the last Release deletes it.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// The page has nothing to do with its messages; FALSE to WM_INITDIALOG leaves the focus where
// the frame puts it, since the page has no control that takes it.
INT_PTR CALLBACK PageProc(HWND /*page*/, UINT /*message*/, WPARAM /*wparam*/, LPARAM /*lparam*/) {
  return FALSE;
}

// The copy is made with CoTaskMemAlloc because the COM caller frees it with CoTaskMemFree. The
// extra character is the terminator: seven characters of two bytes take 16 bytes.
wchar_t* TaskMemCopy(const std::wstring& text) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

class PropertyPage final : public IPropertyPage, private ModuleObject {
 public:
  PropertyPage() : view_(page_.GetView()) {}
  ~PropertyPage() {
    if (window_ != nullptr) DestroyWindow(window_);
    // A count of zero passes the null check in SetObjects, which then just releases what is held.
    SetObjects(0, nullptr);
    if (site_ != nullptr) site_->Release();
  }
  PropertyPage(const PropertyPage&) = delete;
  PropertyPage& operator=(const PropertyPage&) = delete;

  // ---- IUnknown.
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Both interfaces yield the same pointer, which keeps COM's rule that an object has one
    // IUnknown identity.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPropertyPage)) {
      *out = static_cast<IPropertyPage*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because refs_ no longer exists after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // ---- IPropertyPage.
  STDMETHODIMP SetPageSite(IPropertyPageSite* site) override {
    // A second site is refused while one is held; the host must first pass null to clear it.
    if (site != nullptr && site_ != nullptr) return E_UNEXPECTED;
    if (site != nullptr) site->AddRef();
    if (site_ != nullptr) site_->Release();
    site_ = site;
    return S_OK;
  }

  STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL /*modal*/) override {
    if (window_ != nullptr) return E_UNEXPECTED;
    window_ = CreateDialogParamW(ThisModule(), MAKEINTRESOURCEW(DialogId()), parent, PageProc, 0);
    // window_ is still null here, so a failed activation can be tried again.
    if (window_ == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    if (rect != nullptr) Move(rect);
    return S_OK;
  }

  STDMETHODIMP Deactivate() override {
    if (window_ == nullptr) return E_UNEXPECTED;
    DestroyWindow(window_);
    window_ = nullptr;
    return S_OK;
  }

  STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override {
    if (info == nullptr) return E_POINTER;
    *info = PROPPAGEINFO{};
    info->cb = sizeof *info;
    // The caller owns the title from here on. The other strings stay null from the reset above.
    info->pszTitle = TaskMemCopy(WideFromUtf8(view_.caption));
    if (info->pszTitle == nullptr) return E_OUTOFMEMORY;
    info->size = PageSize();
    return S_OK;
  }

  STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override {
    if (count != 0 && objects == nullptr) return E_POINTER;
    for (IUnknown* o : objects_) o->Release();
    objects_.clear();
    for (ULONG i = 0; i < count; ++i) {
      // Null entries are dropped, so the release loop can call each stored pointer without a test.
      if (objects[i] == nullptr) continue;
      objects[i]->AddRef();
      objects_.push_back(objects[i]);
    }
    return S_OK;
  }

  STDMETHODIMP Show(UINT command) override {
    if (window_ == nullptr) return E_UNEXPECTED;
    ShowWindow(window_, static_cast<int>(command));
    return S_OK;
  }

  STDMETHODIMP Move(LPCRECT rect) override {
    if (rect == nullptr) return E_POINTER;
    if (window_ == nullptr) return E_UNEXPECTED;
    // MoveWindow wants a width and height, not corners: left 10 and right 260 give 250.
    MoveWindow(window_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
               TRUE);
    return S_OK;
  }

  // Nothing is exchanged, so nothing ever needs applying.
  STDMETHODIMP IsPageDirty() override { return S_FALSE; }
  STDMETHODIMP Apply() override {
    quenlo::CDataExchange exchange;
    exchange.m_bSaveAndValidate = true;
    quenlo::DDP_PostProcessing(&exchange);
    return S_OK;
  }
  STDMETHODIMP Help(LPCOLESTR /*help_dir*/) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(MSG* message) override {
    if (message == nullptr) return E_POINTER;
    // S_FALSE tells the frame that the page did not use the key, so the frame can handle it.
    return S_FALSE;
  }

 private:
  int DialogId() const { return view_.dialog != nullptr ? static_cast<int>(view_.dialog->id) : 0; }

  // The dialog's size in pixels, in its own font: measured on the page's window, or on one
  // made for the purpose before the page is activated.
  SIZE PageSize() {
    if (view_.dialog == nullptr) return SIZE{0, 0};
    RECT units{0, 0, view_.dialog->cx, view_.dialog->cy};
    HWND measured = window_;
    if (measured == nullptr) {
      // The desktop serves as parent because a child-style dialog cannot be created without one.
      measured = CreateDialogParamW(ThisModule(), MAKEINTRESOURCEW(DialogId()), GetDesktopWindow(),
                                    PageProc, 0);
    }
    if (measured != nullptr) {
      MapDialogRect(measured, &units);
      // Only the window made for measuring is destroyed, never the page's own.
      if (measured != window_) DestroyWindow(measured);
    } else {
      // No window to measure (no desktop): the system font's units.
      const LONG base = GetDialogBaseUnits();
      // A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
      // height: with a base of 8 by 16, 250 by 62 units become 500 by 124 pixels.
      units.right = MulDiv(units.right, LOWORD(base), 4);
      units.bottom = MulDiv(units.bottom, HIWORD(base), 8);
    }
    return SIZE{units.right, units.bottom};
  }

  // Starts at one, which is the reference NewPropertyPage hands to its caller.
  std::atomic<ULONG> refs_{1};
  // Must stay declared before view_, which the constructor reads from it.
  quenlo::CQuenloPropPage page_;
  quenlo::PropertyPageView view_;
  IPropertyPageSite* site_ = nullptr;
  std::vector<IUnknown*> objects_;
  HWND window_ = nullptr;
};

}  // namespace

IPropertyPage* NewPropertyPage() {
  try {
    return new PropertyPage();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace quenlo_win32
