#pragma once
// The client stubs of the service BetaEndpoints.BetaOrvalisTerminal: one per
// method, get_<endpoint>, generated from codegen/endpoint_table.py.
//
// Each stub sends its method's envelope as the single request message of a
// server-streaming call on the channel its caller picked and returns the
// response stream, or the transport's ChannelError unchanged. A stub has no
// timeout and sets no deadline on the stream: the calling endpoint bounds the
// call and the reading of the stream with its own deadline, and cancels by
// dropping either. The channel is borrowed for the whole call; the caller
// keeps it alive.

#include <asio/awaitable.hpp>

#include <expected>
#include <tuple>
#include <utility>

#include "grpc/channel.hpp"
#include "grpc/channel_error.hpp"
#include "grpc/stream.hpp"
#include "proto/beta_endpoints.hpp"
#include "proto/response.hpp"

namespace vantrel::proto::beta_orvalis_terminal {

using CallResult = std::expected<grpc::stream::ServerStreaming<ResponseData>, grpc::channel::ChannelError>;

// The one routine behind every stub: the method's fixed path comes from the
// query type, so a request can only go to its own method.
template <class Query>
asio::awaitable<CallResult> call(const grpc::channel::Channel& channel, Request<Query> request) {
  return channel.server_streaming<ResponseData>(std::move(request), QueryMethod<Query>::path);
}

}  // namespace vantrel::proto::beta_orvalis_terminal

#include "proto/beta_orvalis_terminal_generated.hpp"
