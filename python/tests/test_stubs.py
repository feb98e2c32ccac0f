"""The type stubs beside the module, the members' words and the signatures inspect reads."""
import ast
import inspect
import pathlib

import pytest

import quenlo

STUBS = pathlib.Path(quenlo.__file__).with_name("quenlo.pyi")


def stub_classes():
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = classes.setdefault(node.name, {})
            for item in node.body:
                # A property's getter, not its setter of the same name.
                if isinstance(item, ast.FunctionDef):
                    members.setdefault(item.name, item)
                elif isinstance(item, ast.AnnAssign):
                    members.setdefault(item.target.id, item)
    return classes, {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}


def test_every_member_has_its_words_and_its_stub():
    classes, _ = stub_classes()
    control = classes["Control"]
    for member in quenlo.members():
        assert member.doc, f"{member.name} says what it is for"
        assert all(text for _, _, text in member.param_info), f"{member.name}'s arguments"
        stub = control[member.name]
        if member.method:
            names = [a.arg for a in stub.args.args[1:]]
            assert names == member.params, member.name
            assert len(stub.args.defaults) == len(member.params) - member.required, member.name
            assert ast.unparse(stub.returns) == member.python_type
        else:
            assert ast.unparse(stub.returns) == member.python_type, member.name
            setters = [d for d in ast.walk(ast.parse(STUBS.read_text(encoding="utf-8")))
                       if isinstance(d, ast.Attribute) and d.attr == "setter"
                       and isinstance(d.value, ast.Name) and d.value.id == member.name]
            assert bool(setters) == member.writable, member.name


@pytest.mark.parametrize("runtime, name", [
    (quenlo.Control, "Control"), (quenlo.Simulator, "Simulator"), (quenlo.Message, "Message"),
    (quenlo.Losses, "Losses"), (quenlo.Member, "Member"),
])
def test_the_stubs_name_every_public_attribute(runtime, name):
    classes, functions = stub_classes()
    public = {a for a in dir(runtime) if not a.startswith("_")}
    assert public <= set(classes[name]), sorted(public - set(classes[name]))
    assert {"members"} <= functions
    for error in ("Error", "NackError", "TimeoutError"):
        assert error in classes


def test_inspect_reads_every_methods_signature():
    control = quenlo.Control()
    for member in quenlo.members():
        if member.method:
            parameters = inspect.signature(getattr(control, member.name)).parameters
            assert list(parameters) == member.params
            optional = [p.default is None for p in parameters.values()]
            assert optional == [i >= member.required for i in range(len(member.params))]
    classes, _ = stub_classes()
    for name, item in classes["Control"].items():
        if isinstance(item, ast.FunctionDef) and not name.startswith("_") \
                and name not in {m.name for m in quenlo.members()} \
                and not any(isinstance(d, ast.Name) and d.id == "property"
                            for d in item.decorator_list):
            a = item.args
            stub = [p.arg for p in (a.posonlyargs + a.args)[1:] + [a.vararg] + a.kwonlyargs
                    + [a.kwarg] if p is not None]
            assert list(inspect.signature(getattr(control, name)).parameters) == stub, name
    assert "Position: with Length 0: how many bytes to read" in control.Request.__doc__
    assert "Offset: with Length 0: the one-byte register" in control.Request.__doc__
    assert list(inspect.signature(quenlo.Simulator).parameters)[:3] == ["type", "firmware", "rate"]
