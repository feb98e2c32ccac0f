// The control's settings in a Windows container's storage.
#include <cstring>
#include <vector>

#include "framework/propexchange.h"

// The Windows headers after the library's: they define S_OK, TRUE and others as macros.
#include "com/automation_win32.h"
#include "com/persist_win32.h"

namespace quenlo_win32 {

namespace {

using quenlo::PropertyBag;
using quenlo::PropType;
using quenlo::PropValue;

// The array holds exactly four characters and no terminating zero, so sizeof gives 4 and
// ReadEntries finds the count at offsets 4 and 5.
constexpr char kStreamTag[4] = {'Q', 'P', 'X', '1'};
// The stream inside a container's storage.
constexpr const wchar_t* kContentsStream = L"Contents";

// ToVariant fills the union member that belongs to the type chosen here, so the two switches must
// change together. Number leaves the switch and takes the 64-bit form.
VARTYPE VarTypeOf(PropType type) {
  switch (type) {
    case PropType::Short:
      return VT_I2;
    case PropType::UShort:
      return VT_UI2;
    case PropType::Long:
      return VT_I4;
    case PropType::ULong:
      return VT_UI4;
    case PropType::Bool:
      return VT_BOOL;
    case PropType::Number:
      break;
  }
  return VT_I8;
}

// EntriesSize, WriteEntries and ReadEntries all take a value's width from here, so a change alters
// the stored format. No width may exceed 8, the size of the value buffer in ReadEntries.
unsigned WidthOf(PropType type) {
  switch (type) {
    case PropType::Short:
    case PropType::UShort:
      return 2;
    case PropType::Long:
    case PropType::ULong:
      return 4;
    case PropType::Bool:
      return 1;
    case PropType::Number:
      break;
  }
  return 8;
}

// The value as a VARIANT of its type.
VARIANT ToVariant(const PropValue& value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VarTypeOf(value.type);
  switch (value.type) {
    case PropType::Short:
      v.iVal = static_cast<SHORT>(value.number);
      break;
    case PropType::UShort:
      v.uiVal = static_cast<USHORT>(value.number);
      break;
    case PropType::Long:
      v.lVal = static_cast<LONG>(value.number);
      break;
    case PropType::ULong:
      v.ulVal = static_cast<ULONG>(value.number);
      break;
    case PropType::Bool:
      // VARIANT_TRUE is -1, not 1, so the stored number cannot be copied across as it is.
      v.boolVal = value.number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case PropType::Number:
      v.llVal = value.number;
      break;
  }
  return v;
}

// What a bag gave back, as the exchange takes it: a boolean as one (the exchange refuses it
// for a number), anything else as the number it converts to. False when it is no number.
bool FromVariant(VARIANT& stored, PropType wanted, PropValue& out) {
  VARIANT converted;
  VariantInit(&converted);
  // A boolean on either side goes this way. A stored VT_BOOL under a numeric key therefore stays a
  // Bool instead of turning into -1 or 0.
  if (stored.vt == VT_BOOL || wanted == PropType::Bool) {
    if (FAILED(VariantChangeType(&converted, &stored, 0, VT_BOOL))) return false;
    out = PropValue{PropType::Bool, converted.boolVal != VARIANT_FALSE ? 1 : 0};
    return true;
  }
  // Eight bytes hold the full range of each narrower type, so nothing wraps before the exchange
  // sees it: 70000 meant for a UShort arrives as 70000, not 4464.
  if (FAILED(VariantChangeType(&converted, &stored, 0, VT_I8))) return false;
  out = PropValue{PropType::Number, converted.llVal};
  return true;
}

// A stream can report success and still take fewer bytes than it was given, so the count is
// compared too and a short write becomes a failure.
HRESULT WriteAll(IStream* stream, const void* data, ULONG size) {
  ULONG written = 0;
  const HRESULT hr = stream->Write(data, size, &written);
  if (FAILED(hr)) return hr;
  return written == size ? S_OK : STG_E_MEDIUMFULL;
}

// Reading past the end of a stream can also return a success code with fewer bytes. Comparing the
// count turns a truncated stream into STG_E_READFAULT.
HRESULT ReadAll(IStream* stream, void* data, ULONG size) {
  ULONG read = 0;
  const HRESULT hr = stream->Read(data, size, &read);
  if (FAILED(hr)) return hr;
  return read == size ? S_OK : STG_E_READFAULT;
}

// The log is optional, and without one nothing is built. Both BSTRs stay owned here and are freed
// once AddError returns.
void ReportError(IErrorLog* log, const std::string& key, const std::string& text) {
  if (log == nullptr) return;
  EXCEPINFO excep{};
  excep.scode = E_FAIL;
  excep.bstrSource = SysAllocString(L"Quenlo.QuenloCtrl.1");
  excep.bstrDescription = BstrFromUtf8(text);
  const std::wstring name = WideFromUtf8(key);
  log->AddError(name.c_str(), &excep);
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
}

}  // namespace

// Must follow the layout of WriteEntries byte for byte, as GetSizeMax reports it to the container.
// A bag with only ComPort as a Short takes 6 for tag and count, then 2 + 7 + 2, so 17.
ULONG EntriesSize(const PropertyBag& bag) {
  ULONG size = sizeof kStreamTag + 2;
  for (const PropertyBag::Entry& e : bag.Entries()) {
    size += 2 + static_cast<ULONG>(e.key.size()) + WidthOf(e.value.type);
  }
  return size;
}

HRESULT WriteEntries(const PropertyBag& bag, IStream* stream) {
  if (stream == nullptr) return E_POINTER;
  if (bag.Entries().size() > 0xFFFF) return E_INVALIDARG;
  // The whole image is built in memory and written in one call, so a key that is too long is
  // refused before the stream is touched.
  std::vector<uint8_t> bytes(kStreamTag, kStreamTag + sizeof kStreamTag);
  const size_t count = bag.Entries().size();
  bytes.push_back(static_cast<uint8_t>(count));
  bytes.push_back(static_cast<uint8_t>(count >> 8));
  for (const PropertyBag::Entry& e : bag.Entries()) {
    if (e.key.size() > 0xFF) return E_INVALIDARG;
    // The enumerator's number itself is stored, so reordering PropType would change the meaning of
    // settings already saved.
    bytes.push_back(static_cast<uint8_t>(e.value.type));
    bytes.push_back(static_cast<uint8_t>(e.key.size()));
    bytes.insert(bytes.end(), e.key.begin(), e.key.end());
    // The unsigned copy keeps the two's complement bits, and the loop emits the low bytes first:
    // 9600 (0x2580) as a Long becomes 80 25 00 00.
    const auto bits = static_cast<uint64_t>(e.value.number);
    for (unsigned i = 0; i < WidthOf(e.value.type); ++i) {
      bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
  }
  return WriteAll(stream, bytes.data(), static_cast<ULONG>(bytes.size()));
}

// The bag is emptied first and filled entry by entry, so after a failure it may hold the entries
// read so far and must not be used. Bytes after the last counted entry stay unread.
HRESULT ReadEntries(IStream* stream, PropertyBag& bag) {
  if (stream == nullptr) return E_POINTER;
  bag.Clear();
  uint8_t header[sizeof kStreamTag + 2];
  if (const HRESULT hr = ReadAll(stream, header, sizeof header); FAILED(hr)) return hr;
  if (std::memcmp(header, kStreamTag, sizeof kStreamTag) != 0) return E_FAIL;
  const unsigned count = header[4] | (header[5] << 8);
  for (unsigned n = 0; n < count; ++n) {
    uint8_t head[2];
    if (const HRESULT hr = ReadAll(stream, head, sizeof head); FAILED(hr)) return hr;
    // Checked before the cast because the type decides how many bytes are read next. Number is
    // taken as the highest enumerator, so a type added after it would be refused here.
    if (head[0] > static_cast<uint8_t>(PropType::Number)) return E_FAIL;
    const auto type = static_cast<PropType>(head[0]);
    std::string key(head[1], '\0');
    uint8_t value[8] = {};
    if (const HRESULT hr = ReadAll(stream, key.data(), head[1]); FAILED(hr)) return hr;
    if (const HRESULT hr = ReadAll(stream, value, WidthOf(type)); FAILED(hr)) return hr;
    uint64_t bits = 0;
    for (unsigned i = 0; i < WidthOf(type); ++i) bits |= static_cast<uint64_t>(value[i]) << (8 * i);
    int64_t number = 0;
    // The signed narrow types need their sign restored: FF FF gives bits of 65535, which a Short
    // turns into -1 while a UShort keeps 65535.
    switch (type) {
      case PropType::Short:
        number = static_cast<int16_t>(bits);
        break;
      case PropType::Long:
        number = static_cast<int32_t>(bits);
        break;
      default:
        number = static_cast<int64_t>(bits);
        break;
    }
    bag.Write(key, PropValue{type, number});
  }
  return S_OK;
}

PersistObject::~PersistObject() {
  if (storage_ != nullptr) storage_->Release();
}

// The new storage gains its reference before the old one loses its own, so passing the storage
// already held cannot destroy it in between. Null just lets go.
void PersistObject::HoldStorage(IStorage* storage) {
  if (storage != nullptr) storage->AddRef();
  if (storage_ != nullptr) storage_->Release();
  storage_ = storage;
}

// The stream, storage and property bag loads all end here. Running out of memory becomes a result
// code, since a C++ exception must not cross a COM call. The error text is set only when the
// control refuses the values.
HRESULT PersistObject::LoadBag(const PropertyBag& bag, std::string* error) {
  try {
    const quenlo::COleControl::LoadResult loaded = PersistedControl().LoadProperties(bag);
    if (loaded.ok()) return S_OK;
    if (error != nullptr) *error = loaded.error->ToString();
    return E_FAIL;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP PersistObject::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  // The library has its own CLSID type, so the ID goes through a local and is then converted.
  quenlo::CLSID own;
  const HRESULT hr = PersistedControl().GetClassID(&own);
  *clsid = ToPlatformGuid(own);
  return hr;
}

// S_FALSE is a success code too, so a caller must compare with S_OK rather than use SUCCEEDED.
STDMETHODIMP PersistObject::IsDirty() {
  return PersistedControl().IsModified() ? S_OK : S_FALSE;
}

STDMETHODIMP PersistObject::InitNew() {
  PersistedControl().InitNew();
  return S_OK;
}

STDMETHODIMP PersistObject::Load(IStream* stream) {
  if (stream == nullptr) return E_POINTER;
  try {
    // Entries are collected in a local bag, so a truncated or foreign stream fails before the
    // control is touched.
    PropertyBag bag;
    if (const HRESULT hr = ReadEntries(stream, bag); FAILED(hr)) return hr;
    return LoadBag(bag, nullptr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP PersistObject::Save(IStream* stream, BOOL clear_dirty) {
  if (stream == nullptr) return E_POINTER;
  try {
    PropertyBag bag;
    PersistedControl().SaveProperties(bag, false);
    if (const HRESULT hr = WriteEntries(bag, stream); FAILED(hr)) return hr;
    // Reached only after a complete write, so a failed save leaves the modified flag as it was.
    if (clear_dirty) PersistedControl().SetModifiedFlag(false);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP PersistObject::GetSizeMax(ULARGE_INTEGER* size) {
  if (size == nullptr) return E_POINTER;
  try {
    PropertyBag bag;
    PersistedControl().SaveProperties(bag, false);
    // This is the exact size of a save made now, not an upper bound; it grows or shrinks with the
    // entries.
    size->QuadPart = EntriesSize(bag);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP PersistObject::InitNew(IStorage* storage) {
  if (storage == nullptr) return E_POINTER;
  HoldStorage(storage);
  return InitNew();
}

STDMETHODIMP PersistObject::Load(IStorage* storage) {
  if (storage == nullptr) return E_POINTER;
  IStream* stream = nullptr;
  HRESULT hr =
      storage->OpenStream(kContentsStream, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
  if (FAILED(hr)) return hr;
  hr = Load(stream);
  stream->Release();
  // The storage is kept only after a successful load; a failed one leaves the earlier hold in
  // place.
  if (SUCCEEDED(hr)) HoldStorage(storage);
  return hr;
}

STDMETHODIMP PersistObject::Save(IStorage* storage, BOOL same_as_load) {
  if (storage == nullptr) return E_POINTER;
  IStream* stream = nullptr;
  // STGM_CREATE replaces an existing stream of that name, so a shorter save leaves no old bytes
  // behind it.
  HRESULT hr = storage->CreateStream(
      kContentsStream, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream);
  if (FAILED(hr)) return hr;
  // A save into the storage the settings came from is the document's own: it is clean after.
  hr = Save(stream, same_as_load);
  stream->Release();
  return hr;
}

// A null storage means the container stays with the one it had, so the present reference is kept.
STDMETHODIMP PersistObject::SaveCompleted(IStorage* storage) {
  if (storage != nullptr) HoldStorage(storage);
  return S_OK;
}

STDMETHODIMP PersistObject::HandsOffStorage() {
  HoldStorage(nullptr);
  return S_OK;
}

STDMETHODIMP PersistObject::Load(IPropertyBag* bag, IErrorLog* log) {
  if (bag == nullptr) return E_POINTER;
  try {
    // The keys and types the exchange asks for, from a save that changes nothing.
    PropertyBag asked;
    PersistedControl().SaveProperties(asked, false);
    PropertyBag found;
    for (const PropertyBag::Entry& e : asked.Entries()) {
      const std::wstring key = WideFromUtf8(e.key);
      // In the bag's own type: a conversion to the field's type by the bag would pass a value
      // that does not fit as one it does not have, or wrap it, where the exchange refuses it.
      VARIANT stored;
      // VT_EMPTY, set here, is what leaves the choice of type to the bag.
      VariantInit(&stored);
      const HRESULT read = bag->Read(key.c_str(), &stored, log);
      // A key the bag does not have takes its default.
      if (read == E_INVALIDARG) continue;
      if (FAILED(read)) {
        ReportError(log, e.key, e.key + ": the bag cannot give its value");
        return read;
      }
      PropValue value;
      const bool number = FromVariant(stored, e.value.type, value);
      // Cleared before either outcome is handled, because the bag may have returned a string that
      // this side now owns.
      VariantClear(&stored);
      if (!number) {
        ReportError(log, e.key, e.key + ": the stored value is not a number");
        return E_FAIL;
      }
      found.Write(e.key, value);
    }
    std::string error;
    // The control is first changed here; each earlier return leaves its settings as they were.
    const HRESULT hr = LoadBag(found, &error);
    if (FAILED(hr)) ReportError(log, "", error);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP PersistObject::Save(IPropertyBag* bag, BOOL clear_dirty, BOOL /*save_all*/) {
  if (bag == nullptr) return E_POINTER;
  try {
    PropertyBag saved;
    PersistedControl().SaveProperties(saved, false);
    for (const PropertyBag::Entry& e : saved.Entries()) {
      // ToVariant yields plain numbers and booleans, so there is nothing to clear. If a write
      // fails, the keys before it remain in the bag and the modified flag is untouched.
      VARIANT value = ToVariant(e.value);
      const std::wstring key = WideFromUtf8(e.key);
      const HRESULT hr = bag->Write(key.c_str(), &value);
      if (FAILED(hr)) return hr;
    }
    if (clear_dirty) PersistedControl().SetModifiedFlag(false);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace quenlo_win32
