// What each member of the control's automation interface is for and what its arguments mean,
// in Python's terms: the methods' docstrings, Member.doc and the type stubs read it.
#pragma once

#include <string>
#include <vector>

namespace quenlo::python {

struct MemberDoc {
  const char* name;
  const char* python_type;  // a property's type or a method's result, as a stub writes it
  const char* text;
  // A method's parameters in order: its name, its type as a stub writes it, what it means.
  struct Param {
    const char* name;
    const char* python_type;
    const char* text;
  };
  std::vector<Param> params;
};

// The member's entry; null for a name the table does not have (a test checks it has all).
const MemberDoc* DocOf(const std::string& name);
// The docstring of a method: its signature, what it does, each argument.
std::string MethodDoc(const std::string& signature, const MemberDoc* doc);

}  // namespace quenlo::python
