// Connection points and their enumerators.
#include "framework/olefactory.h"

#include "com/connection_point_win32.h"

#include <atomic>
#include <new>

namespace quenlo_win32 {

// The enumerators and the control bridge take this as a private base. A base is built before the
// derived class's members and destroyed after them, so the module stays counted until the last of
// their own cleanup has run.
ModuleObject::ModuleObject() {
  quenlo::AfxOleLockApp();
}

ModuleObject::~ModuleObject() {
  quenlo::AfxOleUnlockApp();
}

namespace {

// These overloads let the one Enumerator template count both kinds of item: a CONNECTDATA through
// the pointer inside it, an IConnectionPoint pointer directly.
void Reference(CONNECTDATA& item) {
  item.pUnk->AddRef();
}
void Unreference(CONNECTDATA& item) {
  item.pUnk->Release();
}
void Reference(IConnectionPoint* item) {
  item->AddRef();
}
void Unreference(IConnectionPoint* item) {
  item->Release();
}

// IEnumConnections and IEnumConnectionPoints: a snapshot of the items, each referenced while
// the enumerator lives and once more for every copy Next hands out.
template <class Interface, class Item>
class Enumerator final : public Interface, ModuleObject {
 public:
  // items comes in by value, so the caller's list stays its own. The references are taken only
  // once the vector is in place, one for each entry, and the destructor gives back the same
  // number.
  Enumerator(const IID& iid, std::vector<Item> items, size_t at = 0)
      : iid_(iid), items_(std::move(items)), at_(at) {
    for (Item& item : items_) Reference(item);
  }
  ~Enumerator() {
    for (Item& item : items_) Unreference(item);
  }
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  // The count is copied to a local because after delete this no member may be read. refs_ starts
  // at one, which belongs to whoever asked for the enumerator.
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP Next(ULONG count, Item* out, ULONG* fetched) override {
    // fetched may be null only when a single item is asked for, since the return code then says it
    // all: S_OK for one item, S_FALSE for none.
    if (out == nullptr || (count != 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    // Stops at whichever ends first, the request or the list. With three items, at_ at 1 and a
    // count of 5, it hands out two, leaves at_ at 3 and returns S_FALSE.
    for (; n < count && at_ < items_.size(); ++n, ++at_) {
      out[n] = items_[at_];
      Reference(out[n]);
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    // at_ never passes the size, so this cannot wrap. Comparing count with what is left also
    // avoids the sum at_ + count, which could overflow where size_t has 32 bits.
    const size_t left = items_.size() - at_;
    if (count > left) {
      at_ = items_.size();
      return S_FALSE;
    }
    at_ += count;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    at_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Interface** out) override {
    if (out == nullptr) return E_POINTER;
    *out = new (std::nothrow) Enumerator(iid_, items_, at_);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  IID iid_;
  std::vector<Item> items_;
  // Index of the next item to hand out, from 0 up to items_.size(). Clone passes it on, so the
  // copy goes on from the same place.
  size_t at_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

// owner is only stored here, not called, because the bridge passes itself while it is still being
// constructed.
EventConnectionPoint::EventConnectionPoint(IConnectionPointContainer& owner, const IID& iid)
    : owner_(owner), iid_(iid) {}

EventConnectionPoint::~EventConnectionPoint() {
  // The list is emptied before any Release, so a sink that calls back while it is being released
  // finds no connections instead of a list being walked.
  std::vector<Sink> sinks;
  sinks.swap(sinks_);
  for (Sink& s : sinks) s.sink->Release();
}

void EventConnectionPoint::Fire(DISPID dispid, DISPPARAMS* params) {
  // A copy: a handler may advise or unadvise, or release the sink it was called through.
  std::vector<IDispatch*> sinks;
  // Room is made before the first AddRef, so that push_back does not have to allocate while
  // references are held that nothing would give back.
  sinks.reserve(sinks_.size());
  for (const Sink& s : sinks_) {
    s.sink->AddRef();
    sinks.push_back(s.sink);
  }
  for (IDispatch* sink : sinks) {
    // What a sink answers is its own business: the next one is called all the same.
    sink->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params, nullptr, nullptr,
                 nullptr);
    sink->Release();
  }
}

STDMETHODIMP EventConnectionPoint::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // The point answers IUnknown with itself, so it has an identity apart from its container even
  // though they share one count. The container is reached through GetConnectionPointContainer, not
  // from here.
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IConnectionPoint)) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) EventConnectionPoint::AddRef() {
  return owner_.AddRef();
}

STDMETHODIMP_(ULONG) EventConnectionPoint::Release() {
  return owner_.Release();
}

STDMETHODIMP EventConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

STDMETHODIMP EventConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (out == nullptr) return E_POINTER;
  owner_.AddRef();
  *out = &owner_;
  return S_OK;
}

STDMETHODIMP EventConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (sink == nullptr) return E_POINTER;
  IDispatch* dispatch = nullptr;
  // Whichever query succeeds, the pointer is kept as an IDispatch and called only through Invoke.
  // The reference the query returns is the one the Sink entry holds until Unadvise or the
  // destructor.
  if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&dispatch))) &&
      FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
    return CONNECT_E_CANNOTCONNECT;
  }
  // A sink that reports success but gives no pointer is refused here, so Fire can call each entry
  // without checking it.
  if (dispatch == nullptr) return CONNECT_E_CANNOTCONNECT;
  try {
    sinks_.push_back({next_cookie_, dispatch});
  } catch (const std::bad_alloc&) {
    // The entry was not stored, so nothing else would give back the reference from QueryInterface.
    dispatch->Release();
    return E_OUTOFMEMORY;
  }
  *cookie = next_cookie_++;
  // Cookie 0 means "none" to a host; after four billion connections the count goes round it.
  if (next_cookie_ == 0) next_cookie_ = 1;
  return S_OK;
}

STDMETHODIMP EventConnectionPoint::Unadvise(DWORD cookie) {
  for (auto s = sinks_.begin(); s != sinks_.end(); ++s) {
    if (s->cookie == cookie) {
      IDispatch* sink = s->sink;
      // The entry goes before the Release: releasing may run the sink's own code, which could call
      // Advise or Unadvise and change the vector under the iterator.
      sinks_.erase(s);
      sink->Release();
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

STDMETHODIMP EventConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  try {
    std::vector<CONNECTDATA> items;
    // These are plain copies of the pointers; the enumerator's constructor takes the references.
    for (const Sink& s : sinks_) items.push_back({s.sink, s.cookie});
    *out = new Enumerator<IEnumConnections, CONNECTDATA>(IID_IEnumConnections, std::move(items));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

IEnumConnectionPoints* NewConnectionPointEnumerator(const std::vector<IConnectionPoint*>& points) {
  try {
    return new Enumerator<IEnumConnectionPoints, IConnectionPoint*>(IID_IEnumConnectionPoints,
                                                                    points);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace quenlo_win32
