"""The MarketDataView endpoint methods and builder classes: one descriptor per
endpoint of endpoint_table.PY_VIEW, bound by the templates of
python/src/market_data/methods.hpp and python/src/market_data/builders.hpp.

Outputs:
  python/market_data_methods_generated_<i>.cpp   the descriptors of a run of
      rows and one instantiation of the two binding templates per row; the
      rows are cut into VIEW_SOURCES runs, in table order. One run: the rows
      share most of what they instantiate, and six runs took 2.2 times the
      compile time of one
  python/market_data_outputs_generated.cpp       the per-output and per-tick
      templates (waits, asyncio roads, chunk handlers), instantiated once for
      every type the rows use, and the two entry points calling the runs
  python/view_docs_generated.cpp                 the fixed texts of the
      docstrings that follow from a row's own (python/src/market_data/view_docs.hpp)

A row carries only its blocking method's docstring; the awaitable method's
and the builder class's are composed from it and the fixed texts when the
module binds them.
"""
import py_view_docs
from endpoint_table import LISTS, py_view_row, py_view_rows

VIEW_SOURCES = 1

KIND = {"text": "Text", "date": "Date", "time": "Time", "symbols": "Symbols", "flag": "Flag", "int": "Int",
        "float": "Float"}
SETTER = {"text": "set_text", "date": "set_text", "time": "set_text", "symbols": "set_symbols",
          "flag": "set_flag", "int": "set_int", "float": "set_float"}
VALUE = {"set_text": "std::string&& v", "set_symbols": "std::vector<std::string>&& v", "set_flag": "bool v",
         "set_int": "std::int32_t v", "set_float": "double v"}
STORE = {"set_text": "std::move(v)", "set_symbols": "{std::move(v)}", "set_flag": "v", "set_int": "v",
         "set_float": "v"}
RESULT = {"typed": "Typed", "plain": "Plain", "strings": "Strings"}
MAX_PARAMS = 24  # view::kMaxParams


def _c(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


# ------------------------------------------------------------------ docstrings
# Every text comes from py_view_docs, the parts of our own wording from its FILL.

def _doc(v):
    """The blocking method's docstring after its signature."""
    return v["doc"]


# The fixed texts, `{name}` left open, as python/src/market_data/view_docs.hpp names them.
FILL = py_view_docs.FILL
TEXTS = {
    "kAsyncParagraph": py_view_docs.async_paragraph(FILL),
    "kBuilderMethod": py_view_docs.BUILDER_METHOD_DOC,
    "kListTyped": py_view_docs.LIST_DOCS["typed"],
    "kListStrings": py_view_docs.LIST_DOCS["strings"],
    "kListAsyncTyped": py_view_docs.LIST_ASYNC_DOCS["typed"],
    "kListAsyncStrings": py_view_docs.LIST_ASYNC_DOCS["strings"],
    "kStreamPlain": py_view_docs.stream_template(py_view_docs.STREAM_SENTENCES, "short"),
    "kStreamSharded": py_view_docs.stream_template(py_view_docs.STREAM_SENTENCES, "long"),
    "kStreamAsyncPlain": py_view_docs.stream_template(py_view_docs.STREAM_ASYNC_SENTENCES, "short"),
    "kStreamAsyncSharded": py_view_docs.stream_template(py_view_docs.STREAM_ASYNC_SENTENCES, "long"),
    "kSetterRequired": py_view_docs.SETTER_DOCS["required"],
    "kSetterOptional": py_view_docs.SETTER_DOCS["optional"],
    "kTimeoutSetter": py_view_docs.TIMEOUT_SETTER_DOC,
}
STREAM_DOC = {None: "None", "short": "Plain", "long": "Sharded"}


def _with_name(text, name):
    return text.replace("{name}", name)


def _check_composed(v):
    """The texts view_docs.cpp composes for a row are the ones py_view_docs
    gives it."""
    name = v["name"]
    assert _doc(v) + "\n\n\n" + TEXTS["kAsyncParagraph"] == py_view_docs.async_doc(name, FILL), name
    assert _doc(v) == py_view_docs.class_doc(name, FILL), name
    assert _with_name(TEXTS["kBuilderMethod"], name) == py_view_docs.builder_method_doc(name), name
    strings = v["list_type"] == "StringList"
    assert TEXTS["kListStrings" if strings else "kListTyped"] == py_view_docs.list_doc(v["list_type"]), name
    assert TEXTS["kListAsyncStrings" if strings else "kListAsyncTyped"] == \
        py_view_docs.list_async_doc(v["list_type"]), name
    form = v["stream"]
    if form is not None:
        sharded = form == "long"
        stream = TEXTS["kStreamSharded" if sharded else "kStreamPlain"]
        stream_async = TEXTS["kStreamAsyncSharded" if sharded else "kStreamAsyncPlain"]
        assert _with_name(stream, name) == py_view_docs.stream_doc(name, form), name
        assert _with_name(stream_async, name) == py_view_docs.stream_async_doc(name, form), name


# ----------------------------------------------------------------- descriptors

def _param(fields, p):
    setter = SETTER[p["kind"]]
    parts = [f".name = \"{p['name']}\"", f".kind = ParamKind::{KIND[p['kind']]}",
             f".required = {'true' if p['required'] else 'false'}", f".py_type = \"{p['py_type']}\""]
    if "setter" not in p["surfaces"]:
        parts.append(".surfaces = kOnView")
    parts.append(f".{setter} = +[]({fields}& f, {VALUE[setter]}) {{ f.{p['name']} = {STORE[setter]}; }}")
    if p["flag_default"] is not None:
        parts.append(f".flag_default = {'true' if p['flag_default'] else 'false'}")
    return "    {" + ", ".join(parts) + "},"


def _list_call(row, fields):
    """The arguments record of a MarketDataClient list method, calling it
    (or its _with_deadline twin)."""
    name = row["name"]
    args = [n for n, _ in LISTS[name]["args"]]
    moved = [f"std::move(a.{n})" for n in args]
    out = [f"struct {fields} {{"]
    out += [f"  std::string {n}{{}};" for n in args]
    out += ["  static view::ListFuture call(const vantrel::korvi::MarketDataClient& c,",
            f"                               [[maybe_unused]] {fields} a, std::optional<vantrel::util::Duration> d) {{",
            f"    if (d) return c.{name}_with_deadline({', '.join(moved + ['*d'])});",
            f"    return c.{name}({', '.join(moved)});",
            "  }",
            "};",
            f"using {row['camel']}Builder = view::ListCall<{fields}>;"]
    return out


def _row(row):
    """The descriptors of one row, and its two template instantiations."""
    v = py_view_row(row)
    name, c = v["name"], v["camel"]
    params = v["params"]
    if len(params) > MAX_PARAMS:
        raise SystemExit(f"{name}: more than {MAX_PARAMS} parameters")
    out = [f"// {name}"]
    if v["list_call"]:
        fields = f"{c}Args"
        out += _list_call(row, fields)
    else:
        fields = f"{c}Fields"
    if params:
        out.append(f"const Param<{fields}> k{c}Params[] = {{")
        out += [_param(fields, p) for p in params]
        out.append("};")
        span = f"k{c}Params"
    else:
        span = f"std::span<const Param<{fields}>>{{}}"
    if v["view_result"] == "plain":
        result_type = f"list[{v['tick']}]"
    else:
        result_type = v["list_type"]
    item = f"\"{v['tick']}\"" if v["streamable"] else "nullptr"
    column = f"\"{v['column']}\"" if v["column"] else "nullptr"
    out.append(f"const Method<{fields}> k{c}{{\"{name}\", {span}, {_c(_doc(v))},")
    progress = "true" if v["shardable"] else "false"
    out.append(f"    ResultKind::{RESULT[v['view_result']]}, \"{result_type}\", \"{v['list_type']}\", {item}, "
               f"{column}, {progress}}};")
    out.append("")
    _check_composed(v)
    stream_doc = STREAM_DOC[v["stream"]]
    bind = f"  view::bind_view_methods<{c}Builder>(cls, k{c});"
    register = (f"  builders::bind_builder<{c}Builder>(m, view, k{c}, \"{v['builder_class']}\", "
                f"view_docs::StreamDoc::{stream_doc});")
    return out, bind, register, v


def _runs(rows):
    size = -(-len(rows) // VIEW_SOURCES)
    return [rows[i * size:(i + 1) * size] for i in range(VIEW_SOURCES)]


def _source(i, rows):
    out = [
        "// Generated by codegen/gen_py_view.py from codegen/endpoint_table.py. Do not edit.",
        '#include "market_data/builders.hpp"',
        '#include "market_data/methods.hpp"',
        '#include "module.hpp"',
        "",
        "namespace vantrel_py {",
        "namespace {",
        "using namespace vantrel::korvi::endpoints;",
        "using view::kOnView;",
        "using view::Method;",
        "using view::Param;",
        "using view::ParamKind;",
        "using view::ResultKind;",
        "",
    ]
    binds, registers, views = [], [], []
    for row in rows:
        text, bind, register, v = _row(row)
        out += text
        binds.append(bind)
        registers.append(register)
        views.append(v)
    out += ["}  // namespace", "",
            f"void bind_market_data_view_methods_{i}(nb::class_<MarketDataView>& cls) {{"]
    out += binds if binds else ["  (void)cls;"]
    out += ["}", "",
            f"void register_generated_market_data_builders_{i}(nb::module_ m, nb::handle view) {{"]
    out += registers if registers else ["  (void)m;", "  (void)view;"]
    out += ["}", "", "}  // namespace vantrel_py", ""]
    return "\n".join(out), views


def _outputs(views):
    ticks = sorted({v["tick"] for v in views if v["tick"]})
    streamed = sorted({v["tick"] for v in views if v["streamable"]})
    out = [
        "// Generated by codegen/gen_py_view.py from codegen/endpoint_table.py. Do not edit.",
        '#include "market_data/outputs.hpp"',
        "",
        "namespace vantrel_py {",
        "",
        "namespace view {",
        "namespace tk = vantrel::zelko::types::tick;",
        "using vantrel::error::Error;",
        "",
    ]
    outs = [f"vantrel::columns::Ticks<tk::{t}>" for t in ticks]
    if any(v["view_result"] == "strings" for v in views):
        outs.append("std::vector<std::string>")
    for o in outs:
        out += [f"template nb::object convert_output<{o}>({o}&&, ResultShape);",
                f"template nb::object block_on<{o}>(asio::awaitable<std::expected<{o}, Error>>, ResultShape, "
                "ProgressWatch*);",
                f"template nb::object resolve_output<{o}>(asio::awaitable<std::expected<{o}, Error>>, ResultShape);"]
    out += ["", "}  // namespace view", "", "namespace builders {", "namespace tk = vantrel::zelko::types::tick;", ""]
    for t in streamed:
        out += [f"template vantrel::korvi::request::ChunkHandler<tk::{t}> chunk_handler<tk::{t}>(HandlerStatePtr);",
                f"template vantrel::korvi::request::AsyncChunkHandler<tk::{t}> async_chunk_handler<tk::{t}>("
                "HandlerStatePtr);"]
    out += ["", "}  // namespace builders", ""]
    out += [f"void bind_market_data_view_methods_{i}(nb::class_<MarketDataView>& cls);" for i in range(VIEW_SOURCES)]
    out += [f"void register_generated_market_data_builders_{i}(nb::module_ m, nb::handle view);"
            for i in range(VIEW_SOURCES)]
    out += ["", "// The members in table order: the runs are consecutive.",
            "void bind_market_data_view_methods(nb::class_<MarketDataView>& cls) {"]
    out += [f"  bind_market_data_view_methods_{i}(cls);" for i in range(VIEW_SOURCES)]
    out += ["}", "", "void register_generated_market_data_builders(nb::module_ m) {",
            "  nb::handle view = nb::type<MarketDataView>();"]
    out += [f"  register_generated_market_data_builders_{i}(m, view);" for i in range(VIEW_SOURCES)]
    out += ["}", "", "}  // namespace vantrel_py", ""]
    return "\n".join(out)


def _texts():
    out = ["// Generated by codegen/gen_py_view.py from codegen/py_view_docs.py. Do not edit.",
           '#include "market_data/view_docs.hpp"', "", "namespace vantrel_py::view_docs::texts {", ""]
    out += [f"const char* const {k} = {_c(v)};" for k, v in TEXTS.items()]
    out += ["", "}  // namespace vantrel_py::view_docs::texts", ""]
    return "\n".join(out)


def generate():
    files = {"python/view_docs_generated.cpp": _texts()}
    views = []
    for i, rows in enumerate(_runs(py_view_rows())):
        text, vs = _source(i, rows)
        files[f"python/market_data_methods_generated_{i}.cpp"] = text
        views += vs
    files["python/market_data_outputs_generated.cpp"] = _outputs(views)
    return files
