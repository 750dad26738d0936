#include "kelvora/identity/whoami.hpp"

#include "kelvora/identity/aws.hpp"
#include "kelvora/identity/azure.hpp"
#include "kelvora/identity/gcp.hpp"

namespace kelvora::identity {

TenantSummary whoami() {
  TenantSummary summary;
  summary.aws = identify_aws();
  summary.azure = identify_azure();
  summary.gcp = identify_gcp();
  return summary;
}

}  // namespace kelvora::identity
