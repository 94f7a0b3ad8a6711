// The module function decode_response_bytes: the chunks of one recorded
// response, merged under the same first-chunk header rule as a live
// response and parsed by the endpoint's own parser, become the typed list
// that the live call returns. Nothing here is a decoder of its own: chunk,
// payload and table decoding, the cap, the merge and the presence rules are
// the core library's.
//
// The call holds the interpreter lock from start to end: it decodes what the
// caller handed over, makes Python objects on the way out and has nothing
// to wait for.

#include "market_data/decode_response_bytes.hpp"

#include <fmt/format.h>

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "korvi/decode/parse.hpp"
#include "korvi/decode/transport.hpp"
#include "korvi/stream.hpp"
#include "korvi/typed_request.hpp"
#include "module.hpp"
#include "python/decode_endpoints_generated.hpp"
#include "types/ticks.hpp"

namespace vantrel_py::recorded {

namespace {

namespace transport = vantrel::korvi::decode::transport;
namespace stream = vantrel::korvi::stream;
using vantrel::proto::DataTable;

constexpr const char* kDecodeResponseBytesDoc =
    "Decode recorded response bytes into the typed list that the matching\n"
    "`Client` endpoint would have returned, offline: no client, connection or\n"
    "runtime is involved.\n\n"
    "`endpoint` names an endpoint that has a typed decoder: every endpoint\n"
    "whose result is not a `StringList` (`stock_history_trade`,\n"
    "`option_list_contracts`, `calendar_year`, ...). `chunks` is the recorded\n"
    "list with one encoded `ResponseData` message per entry, split at the same\n"
    "message boundaries as the server stream delivered them.\n\n"
    "An unknown endpoint raises ValueError: pair each fixture with its\n"
    "endpoint. A chunk that is not a `ResponseData` raises ValueError; a chunk\n"
    "that cannot be decompressed or decoded, headers that differ from the\n"
    "first chunk's, or rows the endpoint's parser refuses raise_utf8_message RuntimeError.";

// The whole text, NUL bytes and the caller's lone surrogates included; bytes
// of a response that are not UTF-8 (in a header name, say) are escaped.
[[noreturn]] void raise_utf8_message(PyObject* type, const std::string& text) {
  const auto size = static_cast<Py_ssize_t>(text.size());
  nb::object message = nb::steal(PyUnicode_DecodeUTF8(text.data(), size, "surrogatepass"));
  if (!message.is_valid()) {
    PyErr_Clear();
    message = nb::steal(PyUnicode_DecodeUTF8(text.data(), size, "backslashreplace"));
  }
  if (message.is_valid()) PyErr_SetObject(type, message.ptr());
  throw nb::python_error();
}

std::string type_of(nb::handle value) { return nb::cast<std::string>(nb::type_name(value.type())); }

// ---- Arguments: taken whole before anything is decoded.

std::string endpoint_argument(nb::handle value) {
  if (!nb::isinstance<nb::str>(value)) {
    raise_utf8_message(PyExc_TypeError,
          fmt::format("decode_response_bytes(): argument 'endpoint' must be str, not {}", type_of(value)));
  }
  // Any text, lone surrogates included, so that an unknown name can always
  // be quoted back.
  nb::object utf8 = nb::steal(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"));
  if (!utf8.is_valid()) throw nb::python_error();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(utf8.ptr(), &data, &size) != 0) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> byte_items(nb::handle item, std::size_t index) {
  auto refuse = [&](const std::string& why) {
    raise_utf8_message(PyExc_TypeError, fmt::format("decode_response_bytes(): argument 'chunks' item {} {}", index, why));
  };
  const Py_ssize_t n = PySequence_Size(item.ptr());
  if (n < 0) throw nb::python_error();
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t j = 0; j < n; ++j) {
    nb::object element = nb::steal(PySequence_GetItem(item.ptr(), j));
    if (!element.is_valid()) throw nb::python_error();
    if (!PyLong_Check(element.ptr())) {
      refuse(fmt::format("holds {} at position {}, not an integer 0 to 255", type_of(element), j));
    }
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(element.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < 0 || v > 255) {
      raise_utf8_message(PyExc_OverflowError,
            fmt::format("decode_response_bytes(): argument 'chunks' item {} holds {} at position {}, outside 0 to 255",
                        index, nb::cast<std::string>(nb::str(element)), j));
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// One owned copy of every chunk: bytes and byte arrays directly, any other
// sequence of integers 0 to 255 element by element. A str is text, not
// bytes, wherever it stands.
std::vector<std::vector<std::uint8_t>> chunks_argument(nb::handle value) {
  if (nb::isinstance<nb::str>(value) || !PySequence_Check(value.ptr())) {
    raise_utf8_message(PyExc_TypeError,
          fmt::format("decode_response_bytes(): argument 'chunks' must be a sequence of bytes, not {}",
                      type_of(value)));
  }
  const Py_ssize_t n = PySequence_Size(value.ptr());
  if (n < 0) throw nb::python_error();
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    const auto index = static_cast<std::size_t>(i);
    if (PyBytes_Check(item.ptr())) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(item.ptr(), &data, &size) != 0) throw nb::python_error();
      out.emplace_back(data, data + size);
    } else if (PyByteArray_Check(item.ptr())) {
      const char* data = PyByteArray_AsString(item.ptr());
      out.emplace_back(data, data + PyByteArray_Size(item.ptr()));
    } else if (nb::isinstance<nb::str>(item) || !PySequence_Check(item.ptr())) {
      raise_utf8_message(PyExc_TypeError, fmt::format("decode_response_bytes(): argument 'chunks' item {} must be bytes, not {}",
                                         index, type_of(item)));
    } else {
      out.push_back(byte_items(item, index));
    }
  }
  return out;
}

// ---- Decoding.

const EndpointDecoder* find_decoder(std::string_view name) {
  // The names differ in length enough that most wrong texts stop here.
  if (name.size() < kShortestEndpoint || name.size() > kLongestEndpoint) return nullptr;
  const auto* first = std::begin(kEndpointDecoders);
  const auto* last = std::end(kEndpointDecoders);
  const auto* at = std::lower_bound(
      first, last, name, [](const EndpointDecoder& row, std::string_view key) { return row.endpoint < key; });
  return at != last && at->endpoint == name ? at : nullptr;
}

std::string joined(std::span<const std::string> names) {
  const std::vector<std::string_view> views(names.begin(), names.end());
  return vantrel::korvi::decode::parse::join_headers(views);
}

// Every chunk in order into one table, under the first-chunk header rule of
// live responses. Each copied chunk is dropped once decoded; the payload
// and table buffers serve every chunk.
DataTable merge_chunks(std::vector<std::vector<std::uint8_t>>& chunks) {
  transport::ChunkDecoder decoder;
  DataTable merged;
  DataTable table;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto response = vantrel::proto::decode_response_data(chunks[i]);
    std::vector<std::uint8_t>().swap(chunks[i]);
    if (!response) {
      raise_utf8_message(PyExc_ValueError, fmt::format("decode_response_bytes: chunk {} is not a valid proto::ResponseData: {}", i,
                                          response.error().to_string()));
    }
    auto decoded = decoder.decode(std::move(*response), transport::DEFAULT_MAX_MESSAGE_SIZE, table);
    if (!decoded) {
      raise_utf8_message(PyExc_RuntimeError,
            fmt::format("decode_response_bytes: chunk {} decode failed: {}", i, decoded.error().to_string()));
    }
    if (!stream::check_chunk_headers(merged.headers, table.headers, i)) {
      raise_utf8_message(PyExc_RuntimeError, fmt::format("decode_response_bytes: chunk {} header drift: first [{}] != chunk [{}]",
                                            i, joined(merged.headers), joined(table.headers)));
    }
    // With the headers agreed, running out of memory is the one way left
    // for the merge to fail.
    if (!stream::detail::fold_chunk(merged, std::move(table), i)) {
      raise_utf8_message(PyExc_MemoryError, fmt::format("decode_response_bytes: out of memory while merging chunk {}", i));
    }
  }
  return merged;
}

nb::object decode_response_bytes(nb::handle endpoint, nb::handle chunks) {
  const std::string name = endpoint_argument(endpoint);
  std::vector<std::vector<std::uint8_t>> copies = chunks_argument(chunks);
  const EndpointDecoder* decoder = find_decoder(name);
  if (decoder == nullptr) {
    raise_utf8_message(PyExc_ValueError,
          fmt::format("decode_response_bytes: unknown endpoint `{}`; only endpoints with a typed result have a "
                      "decoder (maintainers: add the endpoint's row to codegen/endpoint_table.py and rebuild, which "
                      "regenerates the decoder table)",
                      name));
  }
  DataTable merged;
  try {
    merged = merge_chunks(copies);
  } catch (const std::bad_alloc&) {
    raise_utf8_message(PyExc_MemoryError, "decode_response_bytes: out of memory while merging the chunks");
  }
  std::vector<std::vector<std::uint8_t>>().swap(copies);
  return decoder->decode(std::move(merged));
}

}  // namespace

template <class T>
nb::object decode_merged(DataTable&& merged) {
  vantrel::columns::Ticks<T> ticks;
  try {
    auto rows = vantrel::korvi::request::parse_table<T>(merged);
    if (!rows) raise_utf8_message(PyExc_RuntimeError, rows.error().to_string());
    ticks.presence = stream::chunk_columns<T>(merged);
    ticks.rows = std::move(*rows);
    merged = DataTable();
  } catch (const std::bad_alloc&) {
    raise_utf8_message(PyExc_MemoryError, "decode_response_bytes: out of memory while parsing the rows");
  }
  return make_tick_list<T>(std::move(ticks));
}

void add_decode_response_bytes(nb::module_ m) {
  add(m, "decode_response_bytes",
      nb::cpp_function(&decode_response_bytes, nb::scope(m), nb::name("decode_response_bytes"),
                       nb::arg("endpoint").none(), nb::arg("chunks").none(), nb::sig(kDecodeSignature), kDecodeResponseBytesDoc));
}

}  // namespace vantrel_py::recorded
