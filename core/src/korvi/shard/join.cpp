#include "korvi/shard/join.hpp"

#include <fmt/format.h>

#include <string_view>

#include "observability/log.hpp"
#include "util/quote.hpp"

namespace vantrel::korvi::shard::detail {

namespace {



}  // namespace

bool is_not_found(const error::Error& error) noexcept {
  const auto* grpc = error.get_if<error::Error::Grpc>();
  return grpc != nullptr && grpc->kind == error::GrpcStatusKind::NotFound;
}

std::optional<error::Error> judge_band_error(error::Error error, bool produced_rows,
                                             std::optional<error::Error>& retained) {
  namespace log = observability::log;
  if (!is_not_found(error)) return error;
  if (produced_rows) {
    // Folding it to empty would silently drop the rows it had delivered.
    VANTREL_WARN(kShardTarget, "shard band produced rows then reported NotFound; failing the band instead of folding it to empty",
                 log::field("error", util::escaped(error.to_string())));
    return error;
  }
  VANTREL_DEBUG(kShardTarget, "empty shard band (NotFound) folded to zero rows");
  if (!retained) retained.emplace(std::move(error));
  return std::nullopt;
}

error::Error abnormal_band_error(const runtime::AbnormalEnd& end) {
  return error::Error::config_internal(fmt::format("shard task terminated abnormally: {}", end.description));
}

}  // namespace vantrel::korvi::shard::detail
