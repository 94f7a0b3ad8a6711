#pragma once
// The allocator of the connection's HTTP/2 sessions. nghttp2 copies request
// bodies into its own frame buffers, so every block it frees is wiped first.
// Blocks carry their size in a header; they come from operator new, like the
// rest of this library's memory.
//
// Stateless apart from the callback table itself: the callbacks may run on
// any thread, and no failure escapes them (an allocation that cannot be made
// is a null pointer, as nghttp2 expects).

#include <nghttp2/nghttp2.h>

namespace vantrel::grpc::channel::detail {

// The callback table to hand to nghttp2_session_client_new3; it lives as
// long as the process.
nghttp2_mem* wiping_allocator() noexcept;

}  // namespace vantrel::grpc::channel::detail
