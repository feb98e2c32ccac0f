// Basic value types of the automation world, as the control's code names them.
#pragma once

#include <cstdint>

namespace quenlo {

using BOOL = int32_t;          // 32-bit boolean: nonzero is true
using VARIANT_BOOL = int16_t;  // automation boolean inside a variant: -1 true, 0 false
using DATE = double;           // days since 30 December 1899 00:00, local time
using SCODE = int32_t;
using HRESULT = int32_t;
using DISPID = int32_t;
using ErrorCode = uint32_t;  // the platform's error code: errno on POSIX
// What a thread can wait on together with others (an event, a window's wake, a port): a file
// descriptor on POSIX systems, a kernel object's HANDLE on Windows (whose significant bits fit
// in 32, as the system keeps them for sharing with 32-bit processes).
using WaitHandle = int32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Window messages, timers and their parameters.
using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

}  // namespace quenlo
