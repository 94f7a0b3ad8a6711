#include "observability/exporter.hpp"

#include "observability/log.hpp"

namespace vantrel::observability {

std::expected<void, error::Error> try_install_exporter(const ExporterSettings& settings) {
  if (settings.metrics_port) {
    VANTREL_WARN("vantrel::observability", "metrics_port is set but this build carries no metrics exporter",
                 log::field("port", *settings.metrics_port));
  }
  return {};
}

}  // namespace vantrel::observability
