#pragma once
// Building records member by member without copies.
//
// A record's members live in one vector of (const key, value) pairs; when it grows, every
// member (nested lists and maps included) is copied, because a const key cannot be moved.
// Records built here get their room up front.

#include <cstddef>
#include <string>

#include "kelvora/core/value.hpp"

namespace kelvora::models {

/// An empty record with room for `members` members.
inline Value object_with_capacity(std::size_t members) {
  Value object = Value::object();
  object.get_ref<Value::object_t&>().reserve(members);
  return object;
}

/// Appends a member whose key `object` does not hold yet (the caller's promise: keys are
/// not looked up, so a repeated key would appear twice).
inline void append_member(Value& object, std::string key, Value value) {
  object.get_ref<Value::object_t&>().emplace_back(std::move(key), std::move(value));
}

/// An empty list with room for `items` items.
inline Value array_with_capacity(std::size_t items) {
  Value array = Value::array();
  array.get_ref<Value::array_t&>().reserve(items);
  return array;
}

}  // namespace kelvora::models
