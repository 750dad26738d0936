#pragma once
// Which Azure subscription and user the active `az` session points at.

#include <memory>

#include "kelvora/identity/types.hpp"
#include "kelvora/platform/process.hpp"

namespace kelvora::identity {

/// `az account show` through `runner` (the default process runner when null, which then
/// also checks that `az` is installed first). Never throws: a missing tool, a signed-out
/// session or unreadable output becomes the identity's `error`. Standard error is quoted
/// with secret-looking runs blanked.
CloudIdentity identify_azure(std::shared_ptr<platform::ProcessRunner> runner = nullptr);

}  // namespace kelvora::identity
