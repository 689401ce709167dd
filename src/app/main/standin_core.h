// The core marlix-gui runs on until the orchestrator that builds the network, search,
// download and sharing components exists: it prepares the configuration's folders and keeps
// runtime-status.json as a core does ("starting", "running" rewritten every status
// interval, "stopped"), so the program's lifecycle, its single-instance guard and the page
// work end to end. It dials nothing and listens on nothing.
#pragma once

#include <memory>

#include "app/core_port.h"

namespace marlix::app {

Result<std::unique_ptr<Core>> NewStandInCore(Logger logger, const core::Config& config);

}  // namespace marlix::app
