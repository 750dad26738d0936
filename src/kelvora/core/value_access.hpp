#pragma once
// Reading a key of a record that may not be a map at all (dumps are outside input).

#include <span>
#include <string_view>

#include "kelvora/core/value.hpp"

namespace kelvora {

/// `container[key]` when `container` is a map holding the key, else nullptr.
inline const Value* find_member(const Value& container, std::string_view key) {
  if (!container.is_object()) return nullptr;
  const auto it = container.find(key);
  return it == container.end() ? nullptr : &*it;
}

/// A named field of a view over a record: the key it reads and the member pointing at it.
template <class View>
struct MemberField {
  std::string_view key;
  const Value* View::*member;
};

/// Points each field's member of `view` at the cell of `record` under its key, in one pass
/// over the record; members of keys the record lacks (or of a record that is not a map) stay
/// as they were. When a key occurs twice the first counts, as `find` would.
template <class View>
void bind_members(const Value& record, View& view, std::span<const MemberField<View>> fields) {
  if (!record.is_object()) return;
  for (const auto& [key, value] : record.items()) {
    for (const auto& field : fields) {
      if (key != field.key) continue;
      if (view.*field.member == nullptr) view.*field.member = &value;
      break;
    }
  }
}

}  // namespace kelvora
