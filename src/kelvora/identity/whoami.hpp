#pragma once
// All three clouds' sessions at once.

#include "kelvora/identity/types.hpp"

namespace kelvora::identity {

/// Probes AWS, Azure and Google Cloud one after the other with the default clients.
/// Never throws.
TenantSummary whoami();

}  // namespace kelvora::identity
