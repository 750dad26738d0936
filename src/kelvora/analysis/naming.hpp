#pragma once
// Matching VM size names and regions that different catalogues spell differently:
// "Standard_D2s_v5" on a running Azure VM is "D2s v5" in the retail price list, and an AWS
// region code "eu-west-1" is the location label "EU (Ireland)" in the AWS price list.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/core/value.hpp"

namespace kelvora::analysis {

/// Extra names under which the Azure price list may carry a VM size.
extern const std::map<std::string, std::vector<std::string>, std::less<>> AZURE_INSTANCE_ALIASES;

/// AWS region code → location label of the AWS price list (only the regions listed).
extern const std::map<std::string, std::string, std::less<>> AWS_REGION_LABELS;

/// The text form of `value`, lower-cased, with only its letters and digits kept (Unicode
/// letters and digits count): "West Europe" and "west-europe" both give "westeurope".
std::string squash(const Value& value);
std::string squash(std::string_view text);
inline std::string squash(const std::string& text) { return squash(std::string_view(text)); }
inline std::string squash(const char* text) { return squash(std::string_view(text)); }

/// Fuzzy key of an Azure size name: lower-cased, the words "standard", "windows", "linux",
/// "promo", "spot" removed (in this order), then the separators _ - space / ( ) [ ].
/// "Standard_D2s_v3", "D2s v3 Spot" and "D2s_v3" all give "d2sv3".
std::string normalise_name(std::string_view name);

/// The spellings under which an Azure size may appear in the price list, first
/// occurrence first, without empty or repeated entries; empty for a blank input.
std::vector<std::string> azure_instance_variants(std::string_view raw_inst);

/// The AWS price-list location label of a region code (surrounding white space removed);
/// a code without a label comes back trimmed but otherwise unchanged.
std::string aws_region_label(std::string_view region_code);

}  // namespace kelvora::analysis
