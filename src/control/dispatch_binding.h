// How a member function of the control serves a member of the automation interface.
//
// The interface's shape (names, DISPIDs, kinds, argument types, which arguments are optional)
// comes from src/com/quenlo.idl, through the generated idl/quenlo_dispatch.h. What cannot be
// generated is which member function serves which member: src/control/dispatch_table.cpp says
// that with one Serve<DISPID> per member, built from these:
//
//   Accessors<&CQuenloCtrl::GetX, &CQuenloCtrl::SetX>   a read/write property
//   Getter<&CQuenloCtrl::GetX>                           a read-only property
//   Calls<&CQuenloCtrl::X>                               a method
//
// or any struct with static Get(const CQuenloCtrl&), Put(CQuenloCtrl&, T) or
// Call(CQuenloCtrl&, ...). The generated table checks each at compile time and converts the
// arguments by the types the description gives them.
#pragma once

#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "control/quenlo_ctrl.h"

namespace quenlo::dispatch {

// The description's types, as marshalling tags.
struct I2 {};    // short
struct I4 {};    // long
struct R4 {};    // float
struct R8 {};    // double
struct Date {};  // DATE
struct Str {};   // BSTR
struct Bool {};  // VARIANT_BOOL; the member function speaks BOOL
struct Var {};   // VARIANT, passed through as it came
struct Enum {};  // an enumeration: I2 or I4, as the member function's own type is 16 or 32 bits
struct Void {};  // no result

// The conversions between a tag's VARIANT and the member function's C++ type T.
template <class Tag, class T>
struct Convert {
  static_assert(sizeof(T) == 0,
                "the member function's type does not fit the type quenlo.idl gives this member, "
                "or control/dispatch_binding.h has no conversion for that pair yet");
};
template <>
struct Convert<I2, int16_t> {
  static Variant To(int16_t v) { return Variant::I2(v); }
  static HRESULT From(const Variant& in, int16_t& out) { return VariantToI2(in, out); }
};
template <>
struct Convert<I4, int32_t> {
  static Variant To(int32_t v) { return Variant::I4(v); }
  static HRESULT From(const Variant& in, int32_t& out) { return VariantToI4(in, out); }
};
template <>
struct Convert<Bool, BOOL> {
  static Variant To(BOOL v) { return Variant::Bool(v != 0); }
  static HRESULT From(const Variant& in, BOOL& out) { return VariantToBool(in, out); }
};
template <>
struct Convert<R4, float> {
  static Variant To(float v) { return Variant::R4(v); }
};
template <>
struct Convert<Date, DATE> {
  static Variant To(DATE v) { return Variant::Date(v); }
};
template <>
struct Convert<Var, Variant> {
  static Variant To(Variant v) { return v; }
};
template <>
struct Convert<Enum, int16_t> : Convert<I2, int16_t> {};
template <>
struct Convert<Enum, int32_t> : Convert<I4, int32_t> {};

// One argument of a method, converted from its VARIANT before the call.
template <class Tag, class T>
struct Arg {
  using Value = std::remove_cvref_t<T>;
  Value value{};
  HRESULT From(const Variant& in) { return Convert<Tag, Value>::From(in, value); }
  Value Get() const { return value; }
};
template <class T>
struct Arg<Var, T> {
  static_assert(std::is_same_v<T, const Variant&>, "a VARIANT argument is taken as const Variant&");
  const Variant* value = nullptr;
  HRESULT From(const Variant& in) {
    value = &in;
    return S_OK;
  }
  const Variant& Get() const { return *value; }
};

// The result and the arguments of a Serve's static Get, Put or Call.
template <class F>
struct Signature;
template <class R, class C, class... A>
struct Signature<R (*)(C&, A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr size_t kArity = sizeof...(A);
};

template <class S>
concept HasGet = requires {
  &S::Get;
};
template <class S>
concept HasPut = requires {
  &S::Put;
};
template <class S>
concept HasCall = requires {
  &S::Call;
};

template <class S>
concept ServesReadOnly = HasGet<S> && !HasPut<S> && !HasCall<S>;
template <class S>
concept ServesReadWrite = HasGet<S> && HasPut<S> && !HasCall<S>;
template <class S, size_t N>
concept ServesMethod =
    HasCall<S> && !HasGet<S> && !HasPut<S> && Signature<decltype(&S::Call)>::kArity == N;

inline CQuenloCtrl& Ctrl(COleControl& self) {
  return static_cast<CQuenloCtrl&>(self);
}

template <class S, class Tag>
HRESULT GetThunk(COleControl& self, Variant& result) {
  using T = std::remove_cvref_t<typename Signature<decltype(&S::Get)>::Result>;
  result = Convert<Tag, T>::To(S::Get(Ctrl(self)));
  return S_OK;
}

template <class S, class Tag>
HRESULT PutThunk(COleControl& self, const Variant& value) {
  using T =
      std::remove_cvref_t<std::tuple_element_t<0, typename Signature<decltype(&S::Put)>::Args>>;
  T v{};
  if (const HRESULT hr = Convert<Tag, T>::From(value, v); hr != S_OK) return hr;
  S::Put(Ctrl(self), v);
  return S_OK;
}

template <class S, class ResultTag, class... Tags, size_t... I>
HRESULT CallWith(CQuenloCtrl& ctrl, [[maybe_unused]] std::span<Variant> args, Variant& result,
                 std::index_sequence<I...>) {
  using Sig = Signature<decltype(&S::Call)>;
  [[maybe_unused]] std::tuple<Arg<Tags, std::tuple_element_t<I, typename Sig::Args>>...> converted;
  // In declaration order; the first that does not convert ends the call.
  HRESULT hr = S_OK;
  static_cast<void>((((hr = std::get<I>(converted).From(args[I])) == S_OK) && ...));
  if (hr != S_OK) return hr;
  if constexpr (std::is_void_v<typename Sig::Result>) {
    static_assert(std::is_same_v<ResultTag, Void>,
                  "quenlo.idl gives this method a result; its member function returns none");
    S::Call(ctrl, std::get<I>(converted).Get()...);
    result = Variant();
  } else {
    result = Convert<ResultTag, std::remove_cvref_t<typename Sig::Result>>::To(
        S::Call(ctrl, std::get<I>(converted).Get()...));
  }
  return S_OK;
}

// The arguments arrive padded to the full count (omitted optional ones as Missing).
template <class S, class ResultTag, class... Tags>
HRESULT CallThunk(COleControl& self, std::span<Variant> args, Variant& result) {
  return CallWith<S, ResultTag, Tags...>(Ctrl(self), args, result,
                                         std::index_sequence_for<Tags...>{});
}

// The entries of the generated table. A member that its Serve does not fit gets an empty entry,
// so that the build reports only the generated check that names the member.
template <class S, class Tag>
constexpr DispatchEntry ReadOnly(DISPID id, const char* name) {
  if constexpr (ServesReadOnly<S>) {
    return DispatchEntry{id, name, &GetThunk<S, Tag>, nullptr, nullptr, 0, 0};
  } else {
    return DispatchEntry{id, name, nullptr, nullptr, nullptr, 0, 0};
  }
}

template <class S, class Tag>
constexpr DispatchEntry ReadWrite(DISPID id, const char* name) {
  if constexpr (ServesReadWrite<S>) {
    return DispatchEntry{id, name, &GetThunk<S, Tag>, &PutThunk<S, Tag>, nullptr, 0, 0};
  } else {
    return DispatchEntry{id, name, nullptr, nullptr, nullptr, 0, 0};
  }
}

template <class S, class ResultTag, class... Tags>
constexpr DispatchEntry Method(DISPID id, const char* name, uint8_t required) {
  if constexpr (ServesMethod<S, sizeof...(Tags)>) {
    return DispatchEntry{id,
                         name,
                         nullptr,
                         nullptr,
                         &CallThunk<S, ResultTag, Tags...>,
                         required,
                         static_cast<uint8_t>(sizeof...(Tags))};
  } else {
    return DispatchEntry{id, name, nullptr, nullptr, nullptr, 0, 0};
  }
}

// ---- Building blocks of a Serve.

template <auto G>
struct Getter {
  static auto Get(const CQuenloCtrl& ctrl) { return (ctrl.*G)(); }
};

template <class F>
struct SetterArg;
template <class C, class T>
struct SetterArg<void (C::*)(T)> {
  using type = T;
};

template <auto G, auto P>
struct Accessors : Getter<G> {
  static void Put(CQuenloCtrl& ctrl, typename SetterArg<decltype(P)>::type value) {
    (ctrl.*P)(value);
  }
};

template <class F, F M>
struct CallsMember;
template <class R, class... A, R (CQuenloCtrl::*M)(A...)>
struct CallsMember<R (CQuenloCtrl::*)(A...), M> {
  static R Call(CQuenloCtrl& ctrl, A... args) { return (ctrl.*M)(args...); }
};

template <auto M>
struct Calls : CallsMember<decltype(M), M> {};

}  // namespace quenlo::dispatch
