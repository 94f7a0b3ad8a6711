// inspect.signature of the module's nanobind classes, and with it the line
// pydoc shows under a class's heading: the signature nanobind gives the
// class's __init__, less `self`. Without it, Python 3.13's inspect takes that
// __init__ for a plain callable object and reports (*args, **kwargs). The
// signature is made when first asked for: the import stays as cheap.

#include <nanobind/nanobind.h>

#include "module.hpp"

namespace vantrel_py {

namespace {

// A class whose __init__ has one signature that names no default by
// reference gets the descriptor; a class that has it already (a second
// import of the module) keeps it. A Python subclass finds the descriptor too:
// it answers for the subclass only when the __init__ the subclass runs is
// its owner's (inherited, the owner's own object under another class, or a
// wrapper of it that names it as __wrapped__), and otherwise leaves inspect
// to read the subclass's own.
constexpr const char* kSource =
    "class ConstructorSignature:\n"
    "    __slots__ = ('owner', 'made')\n"
    "\n"
    "    def __init__(self, owner):\n"
    "        self.owner = owner\n"
    "        self.made = None\n"
    "\n"
    "    def __get__(self, obj, cls):\n"
    "        if obj is not None:\n"
    "            return None\n"
    "        import inspect\n"
    "        runs = next(vars(c)['__init__'] for c in cls.__mro__ if '__init__' in vars(c))\n"
    "        if inspect.unwrap(runs) is not vars(self.owner)['__init__']:\n"
    "            return None\n"
    "        if self.made is None:\n"
    "            import __future__\n"
    "            (text, _, _), = vars(self.owner)['__init__'].__nb_signature__\n"
    "            code = compile(text + ': pass', '<signature>', 'exec',\n"
    "                           flags=__future__.annotations.compiler_flag, dont_inherit=True)\n"
    "            scope = {}\n"
    "            exec(code, {}, scope)\n"
    "            made = inspect.signature(scope['__init__'])\n"
    "            self.made = made.replace(parameters=list(made.parameters.values())[1:],\n"
    "                                     return_annotation=inspect.Signature.empty)\n"
    "        return self.made\n"
    "\n"
    "def expose(module):\n"
    "    for cls in list(vars(module).values()):\n"
    "        if not isinstance(cls, type) or '__signature__' in vars(cls):\n"
    "            continue\n"
    "        overloads = getattr(vars(cls).get('__init__'), '__nb_signature__', None)\n"
    "        if overloads and len(overloads) == 1 and overloads[0][2] is None:\n"
    "            cls.__signature__ = ConstructorSignature(cls)\n";

}  // namespace

void expose_constructor_signatures(nb::module_ m) {
  nb::module_ builtins = nb::module_::import_("builtins");
  nb::dict globals;
  globals["__builtins__"] = builtins;
  globals["__name__"] = nb::str("vantrel._constructor_signature");
  builtins.attr("exec")(nb::str(kSource), globals);
  globals["expose"](m);
}

}  // namespace vantrel_py
