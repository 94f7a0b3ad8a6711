# The packages the core library's interface names, which every target linking
# vantrel_core links too, and the headers every C++ target of the project
# precompiles. Read by the core's own build and by a build of the module alone
# around the core library of another build tree (VANTREL_CORE_FROM).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# The login exchange.
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
# The gRPC transport.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# Parsing Asio (its coroutine, timer, strand and TLS parts) and fmt is a large
# share of what every source costs; each target compiles them once, ahead of
# its sources. Seen first everywhere, they also make every translation unit
# take the same allocation choices in Asio's configuration.
set(VANTREL_PRECOMPILED_HEADERS
  <asio/any_io_executor.hpp> <asio/associated_cancellation_slot.hpp> <asio/async_result.hpp>
  <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp> <asio/bind_executor.hpp>
  <asio/cancellation_signal.hpp> <asio/cancellation_type.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/error.hpp> <asio/executor_work_guard.hpp> <asio/experimental/as_tuple.hpp>
  <asio/experimental/awaitable_operators.hpp> <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/post.hpp>
  <asio/ssl/context.hpp> <asio/ssl/stream.hpp> <asio/steady_timer.hpp> <asio/strand.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <fmt/format.h>
  <chrono> <expected> <functional> <memory> <optional> <span> <string> <string_view> <variant> <vector>
  CACHE INTERNAL "Headers every C++ target of the project precompiles")
