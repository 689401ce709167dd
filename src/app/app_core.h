// The desktop's port bound to the real core: marlix-gui's factory.
#pragma once

#include <memory>

#include "app/core_port.h"

namespace marlix::app {

// Builds the core with core::NewApp (which validates the configuration and prepares its
// folders; nothing runs and no socket opens until Run). Its error comes back unchanged.
Result<std::unique_ptr<Core>> NewAppCore(
    Logger logger, const core::Config& config,
    std::shared_ptr<observability::GUITransportTelemetry> gui_transport);

}  // namespace marlix::app
