// The component object model as the module and its hosts use it: reference-counted objects that
// answer for interfaces by IID, class objects that make them, and the automation interface.
//
// Interfaces are abstract classes with only pure virtual functions, so that a host and a module
// loaded with dlopen meet through the virtual tables alone and share no code. Nothing thrown
// crosses an interface: every method reports through its HRESULT.
//
// Threading: objects are apartment-threaded; each is used only on the thread that made it.
#pragma once

#include <cstdint>

#include "framework/guid.h"
#include "platform/errors.h"
#include "platform/types.h"

namespace quenlo {

class Variant;
struct ExcepInfo;
struct TypeLibrary;
struct TypeInterface;

// Result codes of the object model.
constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHresult(0x80004003u);
constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000Eu);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111u);
constexpr HRESULT REGDB_E_READREGDB = MakeHresult(0x80040150u);
constexpr HRESULT REGDB_E_WRITEREGDB = MakeHresult(0x80040151u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = MakeHresult(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHresult(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = MakeHresult(0x800401F9u);
constexpr HRESULT SELFREG_E_TYPELIB = MakeHresult(0x80040200u);
constexpr HRESULT SELFREG_E_CLASS = MakeHresult(0x80040201u);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeHresult(0x8002801Du);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHresult(0x80020001u);
constexpr HRESULT DISP_E_BADINDEX = MakeHresult(0x8002000Bu);

constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

using LCID = uint32_t;

// The identities every object model agrees on.
constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The standard marshaller of dispatch interfaces, named by the registration of each one.
constexpr CLSID CLSID_PSDispatch{0x00020420, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  // outer must be null: the classes here do not aggregate.
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Automation. Arguments are in declaration order (not reversed); an omitted optional argument
// may be left out or passed as Variant::Missing().
class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  // The description of the object's dispatch interface.
  virtual HRESULT GetTypeInfo(uint32_t index, LCID lcid, const TypeInterface** info) = 0;
  virtual HRESULT GetIDOfName(const char* name, DISPID* dispid) = 0;
  virtual HRESULT Invoke(DISPID dispid, uint16_t flags, Variant* args, uint32_t count,
                         Variant* result, ExcepInfo* excep) = 0;

 protected:
  ~IDispatch() = default;
};

// The two entry points a module exports under these names, with C linkage.
using DllGetClassObjectFn = HRESULT (*)(const CLSID* clsid, const IID* iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();

}  // namespace quenlo
