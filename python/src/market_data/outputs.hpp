#pragma once
// The definitions behind the per-output templates of methods.hpp and
// builders.hpp: the result conversion, the blocking wait and the asyncio
// road of one output type, and the chunk handlers of one tick type. Included
// only by the generated source that instantiates them for every output and
// tick type of the endpoint table, so every endpoint shares one copy.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "market_data/builders.hpp"
#include "market_data/methods.hpp"
#include "runtime/async_bridge.hpp"
#include "runtime/blocking_bridge.hpp"
#include "runtime/bridge_error.hpp"
#include "runtime/delivery_depth.hpp"
#include "types/string_list.hpp"
#include "types/ticks.hpp"

namespace vantrel_py::view {

template <class Out>
nb::object convert_output(Out&& out, ResultShape shape) {
  if constexpr (std::is_same_v<Out, std::vector<std::string>>) {
    return make_string_list(std::move(out), shape.column);
  } else {
    if (shape.kind == ResultKind::Plain) return make_tick_pylist(std::move(out));
    return make_tick_list(std::move(out));
  }
}

// The conversion of one awaitable, a type of its own per output type so that
// the road is compiled once for it.
template <class Out>
struct ConvertOutput {
  ResultShape shape;
  nb::object operator()(Out&& out) const { return convert_output(std::move(out), shape); }
};

template <class Out>
nb::object block_on(asio::awaitable<std::expected<Out, vantrel::error::Error>> op, ResultShape shape,
                    ProgressWatch* watch) {
  return convert_output(run_blocking(std::move(op), watch), shape);
}

template <class Out>
nb::object resolve_output(asio::awaitable<std::expected<Out, vantrel::error::Error>> op, ResultShape shape) {
  return resolve_then_convert(std::move(op), ConvertOutput<Out>{shape});
}

}  // namespace vantrel_py::view

namespace vantrel_py::builders {

template <class T>
vantrel::korvi::request::ChunkHandler<T> chunk_handler(HandlerStatePtr state) {
  using vantrel::korvi::request::ChunkControl;
  return [state = std::move(state)](vantrel::columns::Ticks<T> chunk) {
    nb::gil_scoped_acquire gil;
    nb::object list;
    try {
      list = make_tick_pylist(std::move(chunk));
    } catch (nb::python_error& e) {
      e.restore();
      state->store(BridgeError::fetch());
      return ChunkControl::Stop;
    }
    DeliveryDepthScope depth;
    return call_handler(*state, std::move(list)) ? ChunkControl::Continue : ChunkControl::Stop;
  };
}

template <class T>
vantrel::korvi::request::AsyncChunkHandler<T> async_chunk_handler(HandlerStatePtr state) {
  return [state = std::move(state)](vantrel::columns::Ticks<T> chunk) {
    std::move_only_function<nb::object()> convert = [chunk = std::move(chunk)]() mutable {
      return make_tick_pylist(std::move(chunk));
    };
    HandlerStatePtr shared = state;
    return deliver_async_chunk(std::move(shared), std::move(convert));
  };
}

}  // namespace vantrel_py::builders
