// Type information: what a type library says about a component's automation members, in the
// terms of its interface description (types by their description names: short, long, float,
// DATE, VARIANT, VARIANT_BOOL, or an enumeration's name). A module describes itself with one
// TypeLibrary; hosts read it through IDispatch::GetTypeInfo and the control's GetTypeLib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/guid.h"
#include "platform/types.h"

namespace quenlo {

struct TypeParam {
  std::string name;
  std::string type;
  bool optional = false;
};

struct TypeMember {
  enum class Kind : uint8_t { Property, Method };
  DISPID dispid = 0;
  std::string name;
  Kind kind = Kind::Method;
  std::string type;  // the property's type or the method's result ("void" for none)
  bool read_only = false;
  std::vector<TypeParam> params;
  std::string help;
};

struct TypeEnumMember {
  std::string name;
  int32_t value = 0;
};

struct TypeEnum {
  std::string name;
  GUID guid;
  std::string help;
  std::vector<TypeEnumMember> members;
};

struct TypeInterface {
  std::string name;
  IID iid;
  std::string help;
  bool hidden = false;
  std::vector<TypeMember> members;
  const TypeMember* Find(DISPID dispid) const {
    for (const TypeMember& m : members) {
      if (m.dispid == dispid) return &m;
    }
    return nullptr;
  }
};

struct TypeCoclass {
  std::string name;
  CLSID clsid;
  std::string help;
  bool control = false;
  std::string default_interface;
  std::string default_source;
};

struct TypeLibrary {
  std::string name;
  GUID libid;
  uint16_t major = 0;
  uint16_t minor = 0;
  uint32_t lcid = 0;
  bool control = false;
  std::string help;
  std::string help_file;
  uint32_t help_context = 0;
  std::vector<TypeEnum> enums;
  std::vector<TypeInterface> interfaces;
  std::vector<TypeCoclass> coclasses;
  const TypeInterface* FindInterface(const IID& iid) const {
    for (const TypeInterface& i : interfaces) {
      if (i.iid == iid) return &i;
    }
    return nullptr;
  }
};

}  // namespace quenlo
