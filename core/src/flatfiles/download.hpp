#pragma once
// The flat-file download driver: validates a request, walks the service's
// hosts until one accepts a login, sends the request and streams the answer
// into "{dest}.{id}.tmp" (a scratch::fresh_id) beside the destination, renamed onto `dest`
// when the service marks the end of the file. Transient failures are
// retried with the configured backoff.
//
// Guarantees:
// - One coroutine on the runtime (on a strand of its own); no thread and no
//   lock of its own. The only process-wide state is the request id counter.
// - Per-host and per-frame limits are deadline races; file creation, writes
//   and the rename run on the runtime's blocking pool.
// - The temporary file is created exclusively with mode 0600 and removed on
//   every failure and on cancellation; `dest` is written only by the final
//   rename (the file keeps mode 0600: it is raw data and usually a scratch
//   file of a pipeline).
// - Cancelling the awaiting coroutine drops the connection and removes the
//   temporary file; a file operation already on the blocking pool runs to
//   its end on its own.
// - Log events carry the target "flatfiles".

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "auth/creds.hpp"
#include "config/flatfiles.hpp"
#include "error.hpp"
#include "flatfiles/framing.hpp"
#include "flatfiles/types.hpp"
#include "util/progress.hpp"

namespace vantrel::flatfiles::download {

inline constexpr std::string_view kLogTarget = "flatfiles";
// The buffered writer of the download: at most this much is held before it
// goes to the file.
inline constexpr std::size_t kWriteBuffer = 1048576;

// Asked right before each request a download sends: each host's login and
// the file's request, on every attempt, a retry's and a reconnect's alike.
// An error refuses that request: the download ends with it at once,
// unretried, and removes its temporary file as on any failure. Called on the
// runtime's blocking pool (it may wait), never under a lock of the core's;
// one call at a time.
using BeforeRequest = std::function<std::expected<void, error::Error>()>;

// Takes the next request id (process-wide, starting at 1, never reset).
std::uint64_t next_request_id() noexcept;

enum class FrameAction : std::uint8_t { Data, Skip, End };

// "MSG_CODE=217&id={id}&start_date={date}&REQ={code}&SEC={SEC}&rth=true&ivl=0".
std::string build_flat_file_payload(std::uint64_t request_id, types::SecType sec, types::ReqType req,
                                    std::string_view date);

// What one transfer frame means for the attempt with `request_id`.
std::expected<FrameAction, error::Error> classify_stream_frame(const framing::FlatFrame& frame,
                                                               std::uint64_t request_id,
                                                               std::uint64_t bytes_received);

// Downloads one flat file to `dest`; returns `dest` unchanged. `progress`,
// when given, counts the file's bytes as they arrive (a retry counts on from
// where the furthest attempt got) and learns the file's length from its
// header. `before_request`, when given, is asked before each request.
asio::awaitable<std::expected<std::filesystem::path, error::Error>> flatfile_request_raw_with_config(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, std::filesystem::path dest, util::progress::CounterPtr progress = nullptr,
    BeforeRequest before_request = {});

}  // namespace vantrel::flatfiles::download
