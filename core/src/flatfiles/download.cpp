#include "flatfiles/download.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "error_host_walk.hpp"
#include "flatfiles/index.hpp"
#include "flatfiles/io_errno.hpp"
#include "flatfiles/request.hpp"
#include "flatfiles/scratch.hpp"
#include "flatfiles/session.hpp"
#include "observability/log.hpp"
#include "runtime/as_tuple.hpp"
#include "runtime/deadline.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"
#include "strave/decode.hpp"
#include "util/quote.hpp"
#include "util/trust.hpp"

namespace vantrel::flatfiles::download {

namespace {

namespace vlog = observability::log;
using Error = error::Error;
using runtime::as_tuple;

std::atomic<std::uint64_t> NEXT_ID{1};

// A limit of whole seconds: at least 1, and small enough for any clock.
std::chrono::seconds limit_secs(std::uint64_t secs) noexcept {
  constexpr std::uint64_t kMax = 100ULL * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(secs, 1, kMax)));
}

Error background_failed() { return Error::Io{error::IoError::other("background task failed")}; }

// What a blocking job hands back: its own result, kept apart from the pool's
// failure (a job that died), which becomes "background task failed".
template <typename T>
struct JobOutcome {
  std::expected<T, Error> result;
};

template <typename T, typename F>
asio::awaitable<std::expected<T, Error>> on_blocking_pool(F job) {
  auto& rt = runtime::Runtime::instance();
  auto wrapped = [job = std::move(job)]() mutable { return JobOutcome<T>{job()}; };
  auto waiting = rt.spawn_blocking(std::move(wrapped));
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return std::expected<T, Error>(std::unexpect, background_failed());
  co_return std::move(outcome->result);
}

// The descriptor of the file being written (and its path, for errors),
// shared with the write jobs so that a job still running after a
// cancellation never touches a closed or reused descriptor.
struct FileHandle {
  FileHandle(int f, std::filesystem::path p) noexcept : fd(f), path(std::move(p)) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  const std::filesystem::path path;
};

std::expected<void, Error> write_all(const FileHandle& file, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(file.fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno, file.path));
    }
    if (n == 0) {
      return std::unexpected(Error::Io{
          error::IoError{error::IoErrorKind::WriteZero, "failed to write whole buffer"}.for_path(file.path.native())});
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// The 1 MiB buffered writer over the scratch file; every write to the file
// runs on the blocking pool.
class BufferedFile {
 public:
  explicit BufferedFile(std::shared_ptr<FileHandle> file) : file_(std::move(file)) {}

  asio::awaitable<std::expected<void, Error>> write(std::vector<std::uint8_t>&& bytes) {
    if (buf_.size() + bytes.size() > kWriteBuffer) {
      auto flushing = flush();
      auto flushed = co_await std::move(flushing);
      if (!flushed) co_return flushed;
    }
    if (bytes.size() >= kWriteBuffer) {
      auto writing = write_out(std::move(bytes));
      co_return co_await std::move(writing);
    }
    if (buf_.capacity() < kWriteBuffer) buf_.reserve(kWriteBuffer);
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    co_return std::expected<void, Error>{};
  }

  asio::awaitable<std::expected<void, Error>> flush() {
    if (buf_.empty()) co_return std::expected<void, Error>{};
    std::vector<std::uint8_t> out;
    out.swap(buf_);
    auto writing = write_out(std::move(out));
    co_return co_await std::move(writing);
  }

 private:
  asio::awaitable<std::expected<void, Error>> write_out(std::vector<std::uint8_t> bytes) {
    auto job = [file = file_, bytes = std::move(bytes)]() { return write_all(*file, bytes.data(), bytes.size()); };
    auto waiting = on_blocking_pool<void>(std::move(job));
    co_return co_await std::move(waiting);
  }

  std::shared_ptr<FileHandle> file_;
  std::vector<std::uint8_t> buf_;
};

struct Settings {
  std::chrono::seconds connect_limit;
  std::chrono::seconds read_limit;
  std::uint32_t max_attempts;
};

Error truncated(std::uint64_t bytes) {
  return Error::FlatFilesUnavailable{{types::FlatFilesUnavailableReason::StreamTruncated{bytes}}};
}

// What one download tells its progress counter: the bytes of the attempt
// that got furthest, and the file's length from the header at its start
// (read once the whole header is in, whatever the frames' sizes; a header
// that does not parse leaves the length unknown, for the decode to judge).
class ByteProgress {
 public:
  explicit ByteProgress(util::progress::Counter* counter) noexcept : counter_(counter) {}

  void begin_attempt() noexcept {
    received_ = 0;
    head_.clear();
  }
  void on_data(std::span<const std::uint8_t> bytes) {
    if (counter_ == nullptr) return;
    received_ += bytes.size();
    if (!settled_) probe(bytes);
    counter_->raise_to(received_);
  }
  void on_complete() noexcept {
    if (counter_ != nullptr) counter_->finish();
  }

 private:
  void probe(std::span<const std::uint8_t> bytes) {
    // The count first, then as much more as it says the header takes.
    for (std::size_t need = index::header_bytes_needed(head_); head_.size() < need && !bytes.empty();
         need = index::header_bytes_needed(head_)) {
      const std::size_t take = std::min(bytes.size(), need - head_.size());
      head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
    }
    if (head_.size() < index::header_bytes_needed(head_)) return;
    auto header = index::parse_header(head_);
    if (header) {
      if (auto size = index::declared_size(*header)) counter_->set_total(*size);
    }
    settled_ = true;
    head_ = {};
  }

  util::progress::Counter* counter_;
  std::uint64_t received_ = 0;
  std::vector<std::uint8_t> head_;
  bool settled_ = false;
};

// The download's BeforeRequest and whether it refused: a refusal ends the
// download whatever its error's kind.
struct Gate {
  BeforeRequest before_request;
  bool refused = false;

  // The next request may go; else the gate's error.
  asio::awaitable<std::expected<void, Error>> ask() {
    if (!before_request) co_return std::expected<void, Error>{};
    auto asking = on_blocking_pool<void>([gate = before_request]() { return gate(); });
    auto asked = co_await std::move(asking);
    if (!asked) refused = true;
    co_return asked;
  }
};

// Step 1 of an attempt: the first host that logs us in. When none does, the
// error names every host tried (error::HostWalk), of the first one's kind,
// which also decides whether the attempt is retried.
asio::awaitable<std::expected<session::AuthedSession, Error>> walk_hosts(const auth::creds::Credentials& credentials,
                                                                        const Settings& settings, Gate& gate) {
  using Result = std::expected<session::AuthedSession, Error>;
  error::HostWalk walk;
  for (const auto& ep : util::trust::flatfile_endpoints()) {
    const std::string address = fmt::format("{}:{}", ep.host, ep.port);
    // A login is a request of its own.
    auto asking = gate.ask();
    if (auto asked = co_await std::move(asking); !asked) co_return Result(std::unexpect, std::move(asked.error()));
    auto connecting = session::connect_and_login(session::KorviHost{ep.host, ep.port}, credentials);
    auto limited = runtime::with_deadline(std::move(connecting), settings.connect_limit);
    auto outcome = co_await std::move(limited);
    if (!outcome) {
      walk.failed(address, error::timed_out_at("connect and login", address, settings.connect_limit));
      continue;
    }
    if (*outcome) co_return Result(std::move(**outcome));
    if (request::is_terminal_login_error(outcome->error())) co_return Result(std::unexpect, std::move(outcome->error()));
    walk.failed(address, std::move(outcome->error()));
  }
  auto failed = std::move(walk).error();
  if (!failed) failed.emplace(Error::Io{error::IoError{error::IoErrorKind::InvalidInput, "no flat-file hosts"}});
  co_return Result(std::unexpect, std::move(*failed));
}

asio::awaitable<std::expected<void, Error>> run_attempt(const auth::creds::Credentials& credentials,
                                                        const Settings& settings, types::SecType sec,
                                                        types::ReqType req, const std::string& date,
                                                        const std::filesystem::path& dest, ByteProgress& progress,
                                                        Gate& gate) {
  using Result = std::expected<void, Error>;
  auto walking = walk_hosts(credentials, settings, gate);
  auto authed = co_await std::move(walking);
  if (!authed) co_return Result(std::unexpect, std::move(authed.error()));
  session::AuthedSession session = std::move(*authed);
  VANTREL_DEBUG(kLogTarget, fmt::format("authed against KORVI legacy: bundle={}", util::escaped(session.bundle)));

  // The login may have taken a while: the file's request asks again.
  auto asking = gate.ask();
  if (auto asked = co_await std::move(asking); !asked) co_return asked;
  const std::uint64_t request_id = next_request_id();
  {
    const std::string text = build_flat_file_payload(request_id, sec, req, date);
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto sending = framing::write_frame(*session.stream, framing::FLAT_FILE, request_id, payload);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }

  // The temporary file: created (and guarded) inside the job, so that a
  // creation whose waiter was cancelled is removed with the discarded result.
  auto creating = on_blocking_pool<scratch::CreatedFile>([dest]() {
    return scratch::create_exclusive(scratch::folder_of(dest), [&dest](const std::string& id) {
      return scratch::name_beside(dest, "." + id + ".tmp");
    });
  });
  auto created = co_await std::move(creating);
  if (!created) co_return Result(std::unexpect, std::move(created.error()));
  scratch::ScratchGuard guard = std::move(created->guard);
  auto handle = std::make_shared<FileHandle>(std::exchange(created->fd, -1), guard.path());
  BufferedFile out(handle);
  std::uint64_t bytes_received = 0;
  std::uint32_t chunks = 0;
  progress.begin_attempt();

  for (;;) {
    auto reading = framing::read_frame(*session.stream);
    auto limited = runtime::with_deadline(std::move(reading), settings.read_limit);
    auto got = co_await std::move(limited);
    if (!got) co_return Result(std::unexpect, truncated(bytes_received));
    if (!*got) {
      const auto* io = got->error().get_if<Error::Io>();
      if (bytes_received > 0 && io != nullptr && io->error.kind == error::IoErrorKind::UnexpectedEof) {
        co_return Result(std::unexpect, truncated(bytes_received));
      }
      co_return Result(std::unexpect, std::move(got->error()));
    }
    framing::FlatFrame frame = std::move(**got);
    auto action = classify_stream_frame(frame, request_id, bytes_received);
    if (!action) co_return Result(std::unexpect, std::move(action.error()));
    if (*action == FrameAction::Skip) continue;
    if (*action == FrameAction::End) break;
    const std::size_t len = frame.payload.size();
    progress.on_data(frame.payload);
    auto writing = out.write(std::move(frame.payload));
    auto written = co_await std::move(writing);
    if (!written) co_return written;
    bytes_received += len;
    chunks += 1;
  }

  auto flushing = out.flush();
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return flushed;
  auto renaming = on_blocking_pool<void>([handle, from = guard.path(), to = dest]() -> std::expected<void, Error> {
    // Closed first: a close failure on some file systems is a lost write.
    const int fd = std::exchange(handle->fd, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(io_errno(errno, from));
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_errno(errno, to));
    return {};
  });
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return renamed;
  guard.disarm();
  VANTREL_INFO(kLogTarget, fmt::format("FLAT_FILE_END id={} chunks={} bytes={} -> {}", request_id, chunks,
                                       bytes_received, dest.string()));
  co_return Result{};
}

asio::awaitable<std::expected<std::filesystem::path, Error>> download(auth::creds::Credentials credentials,
                                                                      config::flatfiles::FlatFilesConfig config,
                                                                      types::SecType sec, types::ReqType req,
                                                                      std::string date, std::filesystem::path dest,
                                                                      util::progress::CounterPtr counter,
                                                                      BeforeRequest before_request) {
  using Result = std::expected<std::filesystem::path, Error>;
  ByteProgress progress(counter.get());
  Gate gate{std::move(before_request)};
  if (dest.has_parent_path() && !dest.parent_path().empty()) {
    auto making = on_blocking_pool<void>([parent = dest.parent_path()]() -> std::expected<void, Error> {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(io_errno(ec.value(), parent));
      return {};
    });
    auto made = co_await std::move(making);
    if (!made) co_return Result(std::unexpect, std::move(made.error()));
  }

  const Settings settings{limit_secs(config.connect_timeout_secs),
                          limit_secs(config.read_timeout_secs), std::max<std::uint32_t>(config.max_attempts, 1)};
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto attempting = run_attempt(credentials, settings, sec, req, date, dest, progress, gate);
    auto outcome = co_await std::move(attempting);
    if (outcome) {
      progress.on_complete();
      co_return Result(dest);
    }
    // A cancelled or refused download ends with what the cancellation or
    // the refusal left, unretried.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none || gate.refused || attempt >= settings.max_attempts ||
        !request::error_is_transient(outcome.error())) {
      co_return Result(std::unexpect, std::move(outcome.error()));
    }
    const util::Duration delay = config.delay_for_attempt(attempt);
    VANTREL_WARN(kLogTarget, "flatfile_request: transient failure, will retry", vlog::field("attempt", attempt),
                 vlog::field("max_attempts", settings.max_attempts), vlog::field("backoff_ms", delay.as_millis()),
                 vlog::field("error", util::escaped(outcome.error().to_string())));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(delay.to_chrono()));
    auto sleeping = timer.async_wait(as_tuple);
    auto [ec] = co_await std::move(sleeping);
    (void)ec;
  }
}

}  // namespace

std::uint64_t next_request_id() noexcept { return NEXT_ID.fetch_add(1, std::memory_order_relaxed); }

std::string build_flat_file_payload(std::uint64_t request_id, types::SecType sec, types::ReqType req,
                                    std::string_view date) {
  return fmt::format("MSG_CODE={}&id={}&start_date={}&REQ={}&SEC={}&rth=true&ivl=0", framing::FLAT_FILE, request_id,
                     date, types::code(req), types::to_string(sec));
}

std::expected<FrameAction, Error> classify_stream_frame(const framing::FlatFrame& frame, std::uint64_t request_id,
                                                        std::uint64_t bytes_received) {
  switch (frame.msg_code) {
    case framing::FLAT_FILE:
    case framing::FLAT_FILE_END:
      if (frame.request_id != static_cast<std::int64_t>(request_id)) {
        return std::unexpected(Error::config_internal(fmt::format("flatfiles: unexpected response id={} (expected {}) msg={}",
                                                                  frame.request_id, static_cast<std::int64_t>(request_id),
                                                                  frame.msg_code)));
      }
      return frame.msg_code == framing::FLAT_FILE ? FrameAction::Data : FrameAction::End;
    case framing::IGNORED:
      return FrameAction::Skip;
    case framing::REJECTED:
      return std::unexpected(Error::FlatFilesUnavailable{
          {types::FlatFilesUnavailableReason::RequestRejected{strave::decode::utf8_lossy(frame.payload)}}});
    case framing::DISCONNECTED: {
      const std::uint16_t ordinal = framing::disconnect_ordinal(frame.payload);
      VANTREL_DEBUG(kLogTarget, "FLAT_FILE stream ended with DISCONNECTED",
                    vlog::field("request_id", static_cast<std::int64_t>(request_id)), vlog::field("reason_code", ordinal),
                    vlog::field("bytes_received", bytes_received));
      return std::unexpected(
          Error::FlatFilesUnavailable{{types::FlatFilesUnavailableReason::AuthRejected{ordinal}}});
    }
    default:
      return std::unexpected(
          Error::config_internal(fmt::format("flatfiles: unexpected msg={} during FLAT_FILE stream", frame.msg_code)));
  }
}

asio::awaitable<std::expected<std::filesystem::path, Error>> flatfile_request_raw_with_config(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, std::filesystem::path dest, util::progress::CounterPtr progress,
    BeforeRequest before_request) {
  using Result = std::expected<std::filesystem::path, Error>;
  if (auto ok = request::validate_dataset(sec, req); !ok) co_return Result(std::unexpect, std::move(ok.error()));
  if (auto ok = request::validate_date(date); !ok) co_return Result(std::unexpect, std::move(ok.error()));
  // The deadline races need a strand; the caller's executor may be the
  // unsynchronised worker pool.
  auto strand = asio::make_strand(runtime::Runtime::instance().executor());
  auto body = download(std::move(credentials), config, sec, req, std::move(date), std::move(dest), std::move(progress),
                       std::move(before_request));
  auto spawned = runtime::run_on_strand(strand, std::move(body));
  co_return co_await std::move(spawned);
}

}  // namespace vantrel::flatfiles::download
