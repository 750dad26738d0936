#pragma once
// Azure and Google Cloud bootstrap: register an existing container or bucket in the local
// configuration file (neither cloud has a place that every operator could read it from).

#include <filesystem>
#include <optional>
#include <string>

#include "kelvora/bootstrap/types.hpp"

namespace kelvora::bootstrap {

struct RegistrationOptions {
  bool dry_run = false;
  std::optional<std::filesystem::path> config_path;  ///< else the default path
};

/// `uri`: https://<account>.blob.core.windows.net/<container>[/prefix]. Throws
/// `InvalidArgumentError` for another form; a failed write is the one "failed" step.
BootstrapResult bootstrap_azure(const std::string& uri, const RegistrationOptions& options = {});
/// `uri`: gs://<bucket>[/prefix].
BootstrapResult bootstrap_gcp(const std::string& uri, const RegistrationOptions& options = {});

}  // namespace kelvora::bootstrap
