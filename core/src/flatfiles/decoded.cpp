#include "flatfiles/decoded.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "flatfiles/decode.hpp"
#include "flatfiles/download.hpp"
#include "flatfiles/io_errno.hpp"
#include "flatfiles/request.hpp"
#include "flatfiles/scratch.hpp"
#include "runtime/runtime.hpp"
#include "util/quote.hpp"

namespace vantrel::flatfiles::decoded {

namespace {

using Error = error::Error;


// The decode's own result, kept apart from a task that ended without one.
template <typename T>
struct DecodeOutcome {
  std::expected<T, Error> result;
};

// Asks a detached decode to stop when the pipeline leaves before it ended.
struct StopOnExit {
  std::stop_source source;
  ~StopOnExit() { source.request_stop(); }
};

asio::awaitable<std::expected<void, Error>> validate(types::SecType sec, types::ReqType req, const std::string& date) {
  if (auto ok = request::validate_dataset(sec, req); !ok) co_return ok;
  co_return request::validate_date(date);
}

// Creates the directory (and its ancestors) and reserves a scratch name in
// it, on the blocking pool, once what owners gone left there is cleared:
// beside `output`, or in the whole directory when there is none. The
// reservation is closed at once; its guard comes back armed. An `output`
// that is a directory (not followed: a link is replaced by the closing
// rename, not its target) is refused first, as no rename could ever
// replace it.
asio::awaitable<std::expected<scratch::ScratchGuard, Error>> reserve(
    std::filesystem::path directory, std::function<std::filesystem::path(const std::string&)> name_for,
    std::optional<std::filesystem::path> output = std::nullopt) {
  auto job = [directory = std::move(directory), name_for = std::move(name_for),
              output = std::move(output)]() -> std::expected<scratch::CreatedFile, Error> {
    std::error_code ec;
    if (output && std::filesystem::is_directory(std::filesystem::symlink_status(*output, ec))) {
      return std::unexpected(io_errno(EISDIR, *output));
    }
    if (!directory.empty()) {
      std::filesystem::create_directories(directory, ec);
      if (ec) return std::unexpected(io_errno(ec.value(), directory));
    }
    const std::filesystem::path folder = directory.empty() ? std::filesystem::path(".") : directory;
    // Beside an output, what was made beside it; in TMPDIR, the library's
    // names of the whole folder (other programs share it), an earlier
    // release's left-overs once they are old.
    scratch::Sweep sweep;
    if (output)
      sweep.beside = output->filename().native();
    else
      sweep = scratch_directory_sweep();
    (void)scratch::clear_dead(folder, sweep);
    return scratch::create_exclusive(folder, name_for);
  };
  auto waiting = runtime::Runtime::instance().spawn_blocking(std::move(job));
  auto created = co_await std::move(waiting);
  if (!created) co_return std::expected<scratch::ScratchGuard, Error>(std::unexpect, std::move(created.error()));
  created->close();
  co_return std::move(created->guard);
}

// Where an output is written, prepared before anything connects: its
// folders and the scratch file beside it (reserve, whose failures are said
// of the output), refused at once when the final path is a directory.
asio::awaitable<std::expected<scratch::ScratchGuard, Error>> prepare_output_place(
    std::filesystem::path final_path, std::function<std::filesystem::path(const std::string&)> name_for) {
  using Result = std::expected<scratch::ScratchGuard, Error>;
  auto reserving = reserve(final_path.parent_path(), std::move(name_for), final_path);
  auto reserved = co_await std::move(reserving);
  if (!reserved) co_return Result(std::unexpect, said_of_output(std::move(reserved.error()), final_path));
  co_return reserved;
}

// The day downloaded into a scratch file beside `final_path`, under the
// names `name_for` draws, its place prepared first; the guard comes back
// armed, and a failure is said of `final_path`.
asio::awaitable<std::expected<scratch::ScratchGuard, Error>> download_beside(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, std::filesystem::path final_path,
    std::function<std::filesystem::path(const std::string&)> name_for, util::progress::CounterPtr progress,
    download::BeforeRequest before_request = {}) {
  using Result = std::expected<scratch::ScratchGuard, Error>;
  auto reserving = prepare_output_place(final_path, std::move(name_for));
  auto reserved = co_await std::move(reserving);
  if (!reserved) co_return Result(std::unexpect, std::move(reserved.error()));
  scratch::ScratchGuard guard = std::move(*reserved);

  auto downloading = download::flatfile_request_raw_with_config(std::move(credentials), config, sec, req, date,
                                                                guard.path(), std::move(progress),
                                                                std::move(before_request));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return Result(std::unexpect, said_of_output(std::move(downloaded.error()), final_path));
  co_return Result(std::move(guard));
}

template <typename T, typename F>
asio::awaitable<std::expected<T, Error>> decode_on_pool(F job) {
  auto wrapped = [job = std::move(job)]() mutable { return DecodeOutcome<T>{job()}; };
  auto waiting = runtime::Runtime::instance().spawn_blocking(std::move(wrapped));
  auto outcome = co_await std::move(waiting);
  if (!outcome) {
    co_return std::expected<T, Error>(
        std::unexpect, Error::config_internal(fmt::format("flatfiles: decode task panicked: {}", outcome.error().to_string())));
  }
  co_return std::move(outcome->result);
}

}  // namespace

std::filesystem::path scratch_directory() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

scratch::Sweep scratch_directory_sweep() {
  scratch::Sweep sweep;
  sweep.earlier_release_after = scratch::kEarlierReleaseAge;
  sweep.shared = true;
  return sweep;
}

std::filesystem::path memory_scratch_path(types::SecType sec, types::ReqType req, const std::string& date,
                                          const std::string& id) {
  return scratch_directory() /
         fmt::format("vantrel-flatfiles-{}-{}-{}.{}.raw", types::to_string(sec), types::code(req), date, id);
}

std::filesystem::path file_scratch_path(const std::filesystem::path& final_path, format::FlatFileFormat format,
                                        const std::string& id) {
  return file_scratch_path(final_path, format::extension(format), id);
}

std::filesystem::path file_scratch_path(const std::filesystem::path& final_path, std::string_view extension,
                                        const std::string& id) {
  // Beside the final path's own name where it has the extension already, so
  // that a sweep beside it finds its scratch under its name cut alike.
  const std::string tail = fmt::format(".{}.raw", id);
  if (!extension.empty() && final_path.extension().native() == fmt::format(".{}", extension)) {
    return scratch::name_beside(final_path, tail);
  }
  std::filesystem::path stem = final_path;
  stem.replace_extension();
  return scratch::name_beside(stem, fmt::format(".{}{}", extension, tail));
}

asio::awaitable<std::expected<decoded_row::DecodedFlatFile, Error>> pull_and_decode_to_memory(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, util::progress::CounterPtr progress, download::BeforeRequest before_request) {
  using Result = std::expected<decoded_row::DecodedFlatFile, Error>;
  auto checking = validate(sec, req, date);
  if (auto ok = co_await std::move(checking); !ok) co_return Result(std::unexpect, std::move(ok.error()));

  auto reserving = reserve(scratch_directory(), [sec, req, date](const std::string& id) {
    return memory_scratch_path(sec, req, date, id);
  });
  auto reserved = co_await std::move(reserving);
  if (!reserved) co_return Result(std::unexpect, std::move(reserved.error()));
  const scratch::ScratchGuard guard = std::move(*reserved);

  auto downloading = download::flatfile_request_raw_with_config(std::move(credentials), config, sec, req, date,
                                                                guard.path(), std::move(progress),
                                                                std::move(before_request));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return Result(std::unexpect, said_of_output(std::move(downloaded.error()), guard.path()));

  auto decoding = decode_on_pool<decoded_row::DecodedFlatFile>(
      [path = guard.path(), sec]() { return decode::decode_to_memory(path, sec); });
  co_return co_await std::move(decoding);
}

asio::awaitable<std::expected<std::filesystem::path, Error>> pull_and_decode_to_file(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, std::filesystem::path path, format::FlatFileFormat format,
    util::progress::CounterPtr progress) {
  using Result = std::expected<std::filesystem::path, Error>;
  auto checking = validate(sec, req, date);
  if (auto ok = co_await std::move(checking); !ok) co_return Result(std::unexpect, std::move(ok.error()));
  if (auto named = format::require_file_name(path); !named) co_return Result(std::unexpect, std::move(named.error()));

  const std::filesystem::path final_path = format::ensure_extension(format, path);
  auto pulling = download_beside(
      std::move(credentials), config, sec, req, date, final_path,
      [final_path, format](const std::string& id) { return file_scratch_path(final_path, format, id); },
      std::move(progress));
  auto pulled = co_await std::move(pulling);
  if (!pulled) co_return Result(std::unexpect, std::move(pulled.error()));
  const scratch::ScratchGuard guard = std::move(*pulled);

  StopOnExit stop;
  auto decoding = decode_on_pool<void>([src = guard.path(), sec, final_path, format, token = stop.source.get_token()]() {
    return decode::decode_to_file(src, sec, final_path, format, token);
  });
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return Result(std::unexpect, said_of_output(std::move(decoded.error()), final_path));
  co_return Result(final_path);
}

asio::awaitable<std::expected<scratch::ScratchGuard, Error>> pull_beside(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, std::filesystem::path path, util::progress::CounterPtr progress,
    download::BeforeRequest before_request) {
  using Result = std::expected<scratch::ScratchGuard, Error>;
  auto checking = validate(sec, req, date);
  if (auto ok = co_await std::move(checking); !ok) co_return Result(std::unexpect, std::move(ok.error()));
  if (auto named = format::require_file_name(path); !named) co_return Result(std::unexpect, std::move(named.error()));

  // The extension as the core's formats name theirs, without its dot.
  const std::string extension = path.extension().native().substr(path.has_extension() ? 1 : 0);
  auto pulling = download_beside(
      std::move(credentials), config, sec, req, date, path,
      [path, extension](const std::string& id) { return file_scratch_path(path, extension, id); },
      std::move(progress), std::move(before_request));
  co_return co_await std::move(pulling);
}

}  // namespace vantrel::flatfiles::decoded
