#pragma once
// The real cloud adapters behind a scan. Only the command line links them: the engine
// takes its stages as a parameter, and its tests pass their own.

#include <string_view>

#include "kelvora/engine/scan.hpp"

namespace kelvora::engine {

/// Every stage of a scan through the real cloud adapters (AWS, Azure, Google Cloud).
ScanStages default_stages();

/// A scan through the real cloud adapters.
ScanResult scan(std::string_view provider = "all", const EngineConfig& config = {});

}  // namespace kelvora::engine
