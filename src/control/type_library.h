// The control's automation interfaces as its type library, QuenloLib, describes them: what the
// module reports to hosts and registers, and what the host API reads to name the members and
// their arguments. Declared here, below both, so that neither includes the other; the module's
// src/com/typelib.cpp builds it.
#pragma once

#include "platform/guid.h"
#include "platform/typelib.h"

namespace quenlo {

// The dispatch interface and the events interface, fixed once.
constexpr IID DIID__DQuenlo{
    0x063900ED, 0xC9E7, 0x4973, {0xAC, 0xC9, 0xA4, 0x2B, 0xB2, 0xD3, 0xB8, 0x13}};
constexpr IID DIID__DQuenloEvents{
    0x95B3DF79, 0x384F, 0x41C9, {0x97, 0xCC, 0x51, 0xEF, 0x34, 0xBF, 0x97, 0xB2}};

// The type library QuenloLib, as src/com/quenlo.idl describes it.
const TypeLibrary& QuenloTypeLibrary();

}  // namespace quenlo
