#pragma once
// Reading a key of a record that may not be a map at all (dumps are outside input).

#include <string_view>

#include "kelvora/core/value.hpp"

namespace kelvora {

/// `container[key]` when `container` is a map holding the key, else nullptr.
inline const Value* find_member(const Value& container, std::string_view key) {
  if (!container.is_object()) return nullptr;
  const auto it = container.find(key);
  return it == container.end() ? nullptr : &*it;
}

}  // namespace kelvora
