#pragma once
// The record type shared by every stage: an ordered string-keyed map of JSON-like values.

#include <nlohmann/json.hpp>
#include <vector>

namespace kelvora {

/// Key order is kept (it is the order written to dumps); integers, reals, booleans and
/// null stay distinct; a missing number inside a table is a NaN real.
using Value = nlohmann::ordered_json;

/// A list of records, each an object `Value`.
using Records = std::vector<Value>;

}  // namespace kelvora
