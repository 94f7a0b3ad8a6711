#pragma once
// The metrics exporter hook of a connect. This build carries no exporter:
// metrics reach a recorder only when the host process installs one.

#include <cstdint>
#include <expected>
#include <optional>

#include "error.hpp"

namespace vantrel::observability {

// What an exporter would be installed with; the caller fills it from its
// configuration.
struct ExporterSettings {
  // The port an exporter would listen on; absent asks for none.
  std::optional<std::uint16_t> metrics_port;
};

// With metrics_port set, logs one WARN (target "vantrel::observability",
// field `port`) saying no exporter is available; with it absent, does
// nothing. Opens no listener and always succeeds.
std::expected<void, error::Error> try_install_exporter(const ExporterSettings& settings);

}  // namespace vantrel::observability
