// vantrel._scratch: the core's scratch names and their sweep, for the
// package's layers that make scratch of their own or clear a folder where
// the core made some (the store), so that a name is made and told in one
// place. Neither in __all__ nor in the stubs.

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flatfiles/decoded.hpp"
#include "flatfiles/scratch.hpp"
#include "module.hpp"
#include "runtime/errors.hpp"
#include "testing/testing.hpp"

namespace vantrel_py {

namespace {

namespace scratch = vantrel::flatfiles::scratch;

// A scratch folder of the core's, or a scratch file (the tests' live
// owner): removed with what it holds by remove() or when the object goes.
struct Scratch {
  std::optional<scratch::ScratchFolder> folder;
  std::optional<scratch::CreatedFile> file;
  std::string path;

  void remove() {
    nb::gil_scoped_release released;
    if (folder) folder->remove_now();
    if (file) file->guard.remove_now();
  }
};

std::vector<std::string> clear_dead(const std::string& folder, std::optional<std::string> beside) {
  std::vector<std::filesystem::path> removed;
  {
    nb::gil_scoped_release released;
    removed = scratch::clear_dead(folder, std::move(beside));
  }
  std::vector<std::string> out;
  out.reserve(removed.size());
  for (const auto& path : removed) out.push_back(path.native());
  return out;
}

nb::object owner_of(const std::string& name) {
  const scratch::ScratchName parsed = scratch::parse_name(name);
  switch (parsed.kind) {
    case scratch::ScratchName::Kind::Owned:
      return nb::str(parsed.tag.data(), parsed.tag.size());
    case scratch::ScratchName::Kind::Unowned:
      return nb::str("");
    case scratch::ScratchName::Kind::NotScratch:
      break;
  }
  return nb::none();
}

Scratch* make_folder(const std::string& base) {
  std::optional<std::expected<scratch::ScratchFolder, vantrel::error::Error>> made;
  {
    nb::gil_scoped_release released;
    made.emplace(scratch::make_folder(vantrel::flatfiles::decoded::scratch_directory(), base));
  }
  if (!*made) errors::to_py_err(std::move(made->error())).raise();
  auto out = std::make_unique<Scratch>();
  out->path = (*made)->path().native();
  out->folder.emplace(std::move(**made));
  return out.release();
}

void bind_scratch_class(nb::module_ s) {
  if (nb::type<Scratch>().is_valid()) {
    s.attr("Scratch") = nb::type<Scratch>();
    return;
  }
  nb::class_<Scratch>(s, "Scratch", "A scratch of this process's, removed by remove() or when it goes.")
      .def_ro("path", &Scratch::path, "Its path.")
      .def("remove", &Scratch::remove, "Removes it and what it holds now; again, nothing.");
}

}  // namespace

void register_scratch_submodule(nb::module_ m) {
  nb::module_ s = m.def_submodule("_scratch", "The core's scratch names and their sweep; not part of the public API.");
  nb::module_::import_("sys").attr("modules")["vantrel._scratch"] = s;
  bind_scratch_class(s);
  s.def("clear_dead", &clear_dead, nb::arg("folder"), nb::arg("beside").none() = nb::none(),
        "Removes from `folder` the scratch (the core's names) of owners gone, and their lock files; only that made "
        "beside the file named `beside` when given. Keeps everything else. Returns the paths removed.");
  s.def("owner_of", &owner_of, nb::arg("name"),
        "The owner's tag of a scratch file's name of the core's; '' for an earlier release's (no owner); None for "
        "a name not of the core's.");
  s.def(
      "directory", [] { return vantrel::flatfiles::decoded::scratch_directory().native(); },
      "The core's scratch directory: TMPDIR as the core reads it, where make_folder and the rows road make theirs.");
  s.def("make_folder", &make_folder, nb::arg("base"), nb::rv_policy::take_ownership,
        "A new scratch folder named after `base` in the core's scratch directory (TMPDIR), once what owners gone "
        "left there is cleared: a Scratch.");
}

namespace testing {

void add_scratch_functions(nb::module_ t) {
  t.def(
      "scratch_beside",
      [](const std::string& dest) {
        const std::filesystem::path path(dest);
        std::optional<std::expected<scratch::CreatedFile, vantrel::error::Error>> made;
        {
          nb::gil_scoped_release released;
          made.emplace(scratch::create_exclusive(scratch::folder_of(path), [&path](const std::string& id) {
            return scratch::name_beside(path, "." + id + ".tmp");
          }));
        }
        if (!*made) errors::to_py_err(std::move(made->error())).raise();
        (*made)->close();
        auto out = std::make_unique<Scratch>();
        out->path = (*made)->guard.path().native();
        out->file.emplace(std::move(**made));
        return out.release();
      },
      nb::arg("dest"), nb::rv_policy::take_ownership,
      "A scratch file of this process's beside `dest`, as the core makes one: a vantrel._scratch.Scratch.");
}

}  // namespace testing

}  // namespace vantrel_py
