#pragma once
// gmock doubles of the Google API clients, for code above the SDK (the Google adapter)
// that must be tested without a server. Listings answer with `Pager::of(items)`:
//
//   auto zones = std::make_shared<::testing::StrictMock<kelvora::testing::MockZonesClient>>();
//   EXPECT_CALL(*zones, list("demo-project")).WillOnce([](const std::string&) {
//     return kelvora::cloud::gcp::sdk::Pager::of({kelvora::Value{{"name", "europe-west1-b"}}});
//   });

#include <gmock/gmock.h>

#include <string>

#include "kelvora/cloud/gcp/sdk/billing.hpp"
#include "kelvora/cloud/gcp/sdk/compute.hpp"
#include "kelvora/cloud/gcp/sdk/monitoring.hpp"

namespace kelvora::testing {

namespace gcp = kelvora::cloud::gcp::sdk;

class MockZonesClient : public gcp::ZonesClient {
 public:
  MOCK_METHOD(gcp::Pager, list, (const std::string& project), (override));
};

class MockInstancesClient : public gcp::InstancesClient {
 public:
  MOCK_METHOD(gcp::Pager, list, (const std::string& project, const std::string& zone), (override));
};

class MockRegionsClient : public gcp::RegionsClient {
 public:
  MOCK_METHOD(gcp::Pager, list, (const std::string& project), (override));
};

class MockMetricServiceClient : public gcp::MetricServiceClient {
 public:
  MOCK_METHOD(gcp::Pager, list_time_series, (const gcp::ListTimeSeriesRequest& request), (override));
};

class MockCloudCatalogClient : public gcp::CloudCatalogClient {
 public:
  MOCK_METHOD(gcp::Pager, list_skus, (const std::string& parent), (override));
};

}  // namespace kelvora::testing
