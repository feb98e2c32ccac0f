// The host API's plain values and the control's automation types, both ways, and the
// automation's failures as the host API's errors.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/olecontrol.h"
#include "framework/variant.h"
#include "quenlo/quenlo.h"

namespace quenlo::host {

// An empty Value is an omitted argument (as_argument) or VT_EMPTY.
Variant ToVariant(const Value& value, bool as_argument = false);
Value FromVariant(const Variant& variant);

// The members of the control's dispatch interface, from its type library.
std::vector<Member> DescribeMembers();

// For a Set or Call of member name that failed with a type mismatch or an overflow (hr): which
// of args the control's conversion refuses, and what it takes, as a detail of the error's text;
// empty when none can be named.
std::string WhichArgument(HRESULT hr, std::string_view name, std::span<const Variant> args);
// A failed GetIDOfName or Invoke of member name as an Error; what says what was tried
// ("get", "set" or "call"), detail is added to the text.
[[noreturn]] void ThrowFailure(HRESULT hr, const ExcepInfo& excep, std::string_view what,
                               std::string_view name, std::string_view detail = {});
// A DispatchException the control raised directly, as an Error.
[[noreturn]] void ThrowDispatch(const DispatchException& e, std::string_view what,
                                std::string_view name);

}  // namespace quenlo::host
