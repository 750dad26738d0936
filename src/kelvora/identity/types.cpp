#include "kelvora/identity/types.hpp"

namespace kelvora::identity {

CloudIdentity CloudIdentity::failure(std::string provider, std::string error) {
  CloudIdentity identity;
  identity.provider = std::move(provider);
  identity.error = std::move(error);
  return identity;
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace kelvora::identity
