#pragma once
// The two pull pipelines: download a day's file into a scratch file, decode
// it on the runtime's blocking pool (into rows, or through a writer into an
// output file), and remove the scratch file on every way out.
//
// Guarantees:
// - Dataset and date are checked before anything touches the file system or
//   the network; a refused pull creates no file.
// - An output's place is prepared in one way for every road that writes
//   beside its final path, before anything connects: the folders are
//   created, a final path that is a directory is refused, what a process
//   gone left beside the final path is cleared (scratch::clear_dead), and
//   the scratch file is reserved beside it (a folder that refuses files
//   refuses it). The rows road clears in scratch_directory() alike.
// - The scratch file is reserved by an exclusive creation (mode 0600; a
//   clash draws a new name) and owned by an armed guard that is never
//   disarmed: success, failure and cancellation all remove it.
// - The decode runs on the blocking pool. Cancelling the pull while it
//   decodes stops waiting at once and removes the scratch file; the file
//   road's decode is also asked to stop (it checks before each block and
//   before its rename), so no output reaches the final path afterwards
//   unless its rename had already happened.
// - Nothing is retried here; retries belong to the download driver.

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "auth/creds.hpp"
#include "config/flatfiles.hpp"
#include "error.hpp"
#include "flatfiles/decoded_row.hpp"
#include "flatfiles/download.hpp"
#include "flatfiles/format.hpp"
#include "flatfiles/scratch.hpp"
#include "flatfiles/types.hpp"
#include "util/progress.hpp"

namespace vantrel::flatfiles::decoded {

// The directory of the rows road's scratch files: TMPDIR when set and not
// empty, else the platform's temporary directory.
std::filesystem::path scratch_directory();
// How scratch_directory() is swept before scratch is made there: the
// library's names of the whole folder (other programs share it), and an
// earlier release's left-overs once they are old.
scratch::Sweep scratch_directory_sweep();

// "vantrel-flatfiles-{SEC}-{req code}-{date}.{id}.raw" in scratch_directory().
std::filesystem::path memory_scratch_path(types::SecType sec, types::ReqType req, const std::string& date,
                                          const std::string& id);

// The final path with its extension replaced by "{format ext}.{id}.raw"
// (shortened as scratch::name_beside shortens a name too long).
std::filesystem::path file_scratch_path(const std::filesystem::path& final_path, format::FlatFileFormat format,
                                        const std::string& id);
// The same for an output whose extension (".parquet") no core format has.
std::filesystem::path file_scratch_path(const std::filesystem::path& final_path, std::string_view extension,
                                        const std::string& id);

// Rows road: the decoded rows in file order. `progress`, when given, counts
// the download's bytes, and `before_request` is asked before each of its
// requests (flatfile_request_raw_with_config).
asio::awaitable<std::expected<decoded_row::DecodedFlatFile, error::Error>> pull_and_decode_to_memory(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, util::progress::CounterPtr progress = nullptr,
    download::BeforeRequest before_request = {});

// File road: the output at ensure_extension(format, path); returns that path.
asio::awaitable<std::expected<std::filesystem::path, error::Error>> pull_and_decode_to_file(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, std::filesystem::path path, format::FlatFileFormat format,
    util::progress::CounterPtr progress = nullptr);

// The road of an output the caller writes itself (Parquet): the day
// downloaded into a scratch file beside `path`, its guard handed back armed
// for the caller's decode. `path` is used as given and its place is
// prepared as the file road's is, before anything connects. `progress` and
// `before_request` as the rows road takes them.
asio::awaitable<std::expected<scratch::ScratchGuard, error::Error>> pull_beside(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, std::filesystem::path path, util::progress::CounterPtr progress = nullptr,
    download::BeforeRequest before_request = {});

// The client-level names of the two roads.
inline asio::awaitable<std::expected<decoded_row::DecodedFlatFile, error::Error>> flatfile_request_decoded_with_config(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, util::progress::CounterPtr progress = nullptr,
    download::BeforeRequest before_request = {}) {
  return pull_and_decode_to_memory(std::move(credentials), config, sec, req, std::move(date), std::move(progress),
                                   std::move(before_request));
}
inline asio::awaitable<std::expected<std::filesystem::path, error::Error>> flatfile_request_with_config(
    auth::creds::Credentials credentials, config::flatfiles::FlatFilesConfig config, types::SecType sec,
    types::ReqType req, std::string date, std::filesystem::path path, format::FlatFileFormat format,
    util::progress::CounterPtr progress = nullptr) {
  return pull_and_decode_to_file(std::move(credentials), config, sec, req, std::move(date), std::move(path), format,
                                 std::move(progress));
}

}  // namespace vantrel::flatfiles::decoded
