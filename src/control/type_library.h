// The control's automation interfaces as its type library, QuenloLib, describes them: what the
// module reports to hosts and registers, and what the host API reads to name the members and
// their arguments. Declared here, below both, so that neither includes the other; the library
// itself is generated from src/com/quenlo.idl at build time (quenlo_typelib.cpp).
#pragma once

#include "framework/guid.h"
#include "framework/typelib.h"
#include "idl/quenlo_idl.h"

namespace quenlo {

// The dispatch interface and the events interface, fixed once.
constexpr IID DIID__DQuenlo = idl::DIID__DQuenlo;
constexpr IID DIID__DQuenloEvents = idl::DIID__DQuenloEvents;

// The type library QuenloLib, as src/com/quenlo.idl describes it.
const TypeLibrary& QuenloTypeLibrary();

}  // namespace quenlo
