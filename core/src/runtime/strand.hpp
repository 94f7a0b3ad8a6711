#pragma once
// The strand of the runtime's workers that a long-lived piece of I/O (a gRPC
// connection, an awaitable's road to its asyncio future) runs its handlers on.
//
// It is a strand of the io_context's own executor, not of an
// any_io_executor: every handler, timer and coroutine holds its executor as
// an any_io_executor, which keeps a strand of a plain io_context executor in
// place (it fits the small buffer) but a strand of an any_io_executor in a
// block of the heap. Each copy and each prefer() of such an executor (an
// operation tracking work does one) made a block: some forty per one-row
// request on its connection, more on its road.

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace vantrel::runtime {

using Strand = asio::strand<asio::io_context::executor_type>;

}  // namespace vantrel::runtime
