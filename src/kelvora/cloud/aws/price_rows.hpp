#pragma once
// The raw price rows of one price-list file, under the names the AWS adapter uses.

#include "kelvora/models/aws_price_rows.hpp"

namespace kelvora::cloud::aws {

using PriceRows = models::AwsPriceRows;
using PriceField = models::AwsPriceField;
inline constexpr std::size_t PRICE_FIELDS = models::AWS_PRICE_FIELDS;
inline constexpr auto& PRICE_RECORD_KEYS = models::AWS_PRICE_RECORD_KEYS;

}  // namespace kelvora::cloud::aws
