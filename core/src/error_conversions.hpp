#pragma once
// The conversions of component errors into error::Error. Each consumes its
// input and cannot fail; the variant and kind they choose are what the retry
// classifier and the Python exception mapping look at.

#include "error.hpp"
#include "grpc/channel_error.hpp"
#include "grpc/status.hpp"
#include "korvi/decode/decode_error.hpp"
#include "korvi/endpoint_args.hpp"
#include "strave/stream_error.hpp"

namespace vantrel::error {

Error from(grpc::status::Status status);
Error from(grpc::channel::ChannelError channel_error);
Error from(korvi::decode::error::DecodeError decode_error);
Error from(korvi::endpoint_args::EndpointError endpoint_error);
Error from(strave::StreamError stream_error);

// The streaming layer's error of a core error; the inverse of
// from(StreamError) for every kind it produces. A dispatcher failure travels
// through the core error as a prefixed Disconnected message.
strave::StreamError to_stream_error(Error error);

}  // namespace vantrel::error
