#pragma once
// The metrics exporter hook of a connect. This build carries no exporter:
// metrics reach a recorder only when the host process installs one.

#include <expected>

#include "error.hpp"

namespace vantrel::config {
struct DirectConfig;
}

namespace vantrel::observability {

// With metrics_port set, logs one WARN (target "vantrel::observability",
// field `port`) saying no exporter is available; with it absent, does
// nothing. Opens no listener and always succeeds.
std::expected<void, error::Error> try_install_exporter(const config::DirectConfig& config);

}  // namespace vantrel::observability
