// The project-wide CPU query of the Compute Engine discovery: one paged timeSeries.list
// over the visited zones instead of one per instance, with the same records and events,
// and per-instance queries for whatever a failed page or a partial answer may have missed.

#include <gtest/gtest.h>

#include "cloud/gcp/gcp_fakes.hpp"
#include "kelvora/cloud/gcp/discovery.hpp"
#include "kelvora/core/json_io.hpp"
#include "kelvora/core/log.hpp"

namespace kelvora::cloud::gcp {
namespace {

using namespace testing;

Value instance(const std::string& id, const std::string& status) {
  return {{"kind", "compute#instance"}, {"id", id}, {"name", "vm-" + id}, {"status", status},
          {"machineType", "zones/x/machineTypes/e2-standard-" + id},
          {"labels", {{"environment", "prod"}}}};
}

// Fractions of instance `id`, distinct per instance, many enough for real percentiles.
std::vector<double> fractions(int id) {
  std::vector<double> out;
  for (int i = 0; i < 30; ++i) out.push_back(0.01 * ((id * 37 + i * 11) % 97) + 0.003 * id);
  return out;
}

class ProjectQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instances->zones["europe-west1-b"] = Script{.pages = {{instance("1", "RUNNING"), instance("2", "RUNNING")},
                                                          {instance("3", "TERMINATED"), instance("4", "RUNNING")}}};
    instances->zones["europe-west1-c"] = Script::of({instance("5", "RUNNING"), instance("6", "RUNNING")});
    instances->zones["europe-west4-a"] = Script::of({instance("7", "RUNNING")});
    // Each instance's own query: its series split over two pages, as Google may page it.
    for (int id : {1, 2, 3, 4, 5, 7}) {
      const auto all = fractions(id);
      const std::vector<double> older(all.begin(), all.begin() + 10), newer(all.begin() + 10, all.end());
      monitoring->series[std::to_string(id)] = Script{.pages = {{cpu_series(newer)}, {cpu_series(older)}}};
    }
    // Instance 6 has no series at all.
  }

  // The project-wide answer of the same data, `per_page` series a page, in the order given.
  void project_answer(const std::vector<int>& order, std::size_t per_page) {
    std::vector<Value> all;
    for (int id : order) {
      const auto every = fractions(id);
      const std::vector<double> older(every.begin(), every.begin() + 10), newer(every.begin() + 10, every.end());
      all.push_back(cpu_series(newer, std::to_string(id)));
      all.push_back(cpu_series(older, std::to_string(id)));
    }
    all.push_back(cpu_series({0.9}, "999"));  // an instance of no visited zone's listing
    monitoring->project_pages.clear();
    for (std::size_t at = 0; at < all.size(); at += per_page) {
      sdk::TimeSeriesPage page;
      page.series.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                         all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + per_page)));
      monitoring->project_pages.push_back(std::move(page));
    }
    for (std::size_t i = 0; i + 1 < monitoring->project_pages.size(); ++i)
      monitoring->project_pages[i].next_page_token = "page-" + std::to_string(i + 1);
  }

  // One query at a time, so those asked alone go out in visiting order.
  Records discover(MetricsFetch fetch) {
    return discover_gcp_workloads(config, report, {.project_id = "demo", .compute_client = instances, .zones_client = zones,
                                           .monitoring_client = monitoring, .clock = &clock, .metrics_fetch = fetch,
                                           .requests_in_flight = 1});
  }

  static std::vector<std::string> events(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& event : capture.events())
      if (event.name != "gcp_monitoring_query_incomplete") out.push_back(log::render_text(event));
    return out;
  }

  // Instance ids asked for one by one, in order.
  std::vector<std::string> single_queries() const {
    std::vector<std::string> ids;
    for (const auto& request : monitoring->requests) {
      const auto quote = request.filter.rfind("= \"");
      ids.push_back(request.filter.substr(quote + 3, request.filter.size() - quote - 4));
    }
    return ids;
  }

  std::shared_ptr<FakeZones> zones = std::make_shared<FakeZones>(Script::of(
      {zone("europe-west1-b", "europe-west1"), zone("europe-west1-c", "europe-west1"),
       zone("europe-west4-a", "europe-west4"), zone("us-east1-b", "us-east1")}));
  std::shared_ptr<FakeInstances> instances = std::make_shared<FakeInstances>();
  std::shared_ptr<FakeMonitoring> monitoring = std::make_shared<FakeMonitoring>();
  FixedClock clock{parse_iso("2025-05-01T09:30:00.250000+00:00")};
  const GcpScope config{.regions = {"europe-west4", "europe-west1", "europe-west9"}};
  StageReport report;
};

TEST(ProjectCpuFilter, NamesTheMetricTheResourceTypeAndTheZones) {
  EXPECT_EQ(detail::project_cpu_filter({"europe-west1-b", "europe-west1-c"}),
            R"(metric.type = "compute.googleapis.com/instance/cpu/utilization" AND resource.type = "gce_instance")"
            R"( AND resource.labels.zone = one_of("europe-west1-b", "europe-west1-c"))");
}

TEST_F(ProjectQueryTest, OneQueryGivesTheRecordsAndEventsOfOneQueryPerInstance) {
  log::Capture per_instance_log;
  const Records per_instance = discover(MetricsFetch::PerInstance);
  const auto per_instance_events = events(per_instance_log);
  ASSERT_EQ(per_instance.size(), 5u);
  ASSERT_EQ(monitoring->requests.size(), 6u);
  monitoring->requests.clear();

  // Google's order is not the listing's: records still come in visiting order.
  project_answer({7, 5, 2, 3, 1, 4}, 3);
  log::Capture capture;
  const Records batched = discover(MetricsFetch::ProjectQuery);
  EXPECT_EQ(batched, per_instance);
  for (std::size_t i = 0; i < batched.size(); ++i)
    EXPECT_EQ(json::write(batched[i], {.indent = -1}), json::write(per_instance[i], {.indent = -1})) << i;
  EXPECT_EQ(events(capture), per_instance_events);
  EXPECT_EQ(capture.find("gcp_monitoring_query_incomplete"), nullptr);

  EXPECT_TRUE(monitoring->requests.empty());  // no query per instance
  ASSERT_EQ(monitoring->page_requests.size(), monitoring->project_pages.size());
  EXPECT_EQ(monitoring->page_tokens, (std::vector<std::string>{"", "page-1", "page-2", "page-3", "page-4"}));
  const auto& request = monitoring->page_requests[0];
  EXPECT_EQ(request.name, "projects/demo");
  // Regions in ascending order, zones in listing order; the zone without a visited region is left out.
  EXPECT_EQ(request.filter, detail::project_cpu_filter({"europe-west1-b", "europe-west1-c", "europe-west4-a"}));
  EXPECT_EQ(request.aggregation->per_series_aligner, "ALIGN_MEAN");
  EXPECT_EQ(request.end_time, parse_iso("2025-05-01T09:30:00Z"));
  EXPECT_EQ(per_instance[0]["instance_id"], "1");
  EXPECT_EQ(per_instance[4]["instance_id"], "7");
}

// Used memory comes from a query of its own, per instance or over the project; a memory
// query that fails leaves that memory unmeasured and every record standing.
TEST_F(ProjectQueryTest, MemoryComesFromItsOwnQueryAndAFailureLeavesOnlyMemoryUnmeasured) {
  monitoring->memory_series["2"] = Script::of({cpu_series({55.0, 65.0}, "2")});
  monitoring->memory_series["5"] = Script::failing(0);
  log::Capture per_instance_log;
  const Records per_instance = discover(MetricsFetch::PerInstance);
  ASSERT_EQ(per_instance.size(), 5u);
  EXPECT_EQ(monitoring->memory_requests.size(), 5u);  // one per instance with CPU history read
  EXPECT_EQ(per_instance[1]["instance_id"], "2");
  EXPECT_EQ(per_instance[1]["memory_source"], "agent");
  EXPECT_EQ(per_instance[1]["memory_datapoint_count"], 2);
  EXPECT_DOUBLE_EQ(per_instance[1]["avg_memory_util"].get<double>(), 60.0);
  EXPECT_EQ(per_instance[3]["instance_id"], "5");
  EXPECT_TRUE(per_instance[3]["memory_source"].is_null());

  project_answer({7, 5, 2, 3, 1, 4}, 3);
  sdk::TimeSeriesPage memory_page;
  memory_page.series = {cpu_series({55.0, 65.0}, "2")};
  monitoring->memory_project_pages = {memory_page};
  monitoring->memory_requests.clear();
  log::Capture capture;
  EXPECT_EQ(discover(MetricsFetch::ProjectQuery), per_instance);
  EXPECT_EQ(events(capture), events(per_instance_log));
  ASSERT_EQ(monitoring->memory_requests.size(), 1u);  // one page over the project
  EXPECT_EQ(monitoring->memory_requests[0].filter,
            detail::project_memory_filter({"europe-west1-b", "europe-west1-c", "europe-west4-a"}));
}

// Bad answers cost only the instances they may have missed, each asked again on its own.
TEST_F(ProjectQueryTest, PartialAnswersAndFailedPagesFallBackPerInstance) {
  const Records reference = discover(MetricsFetch::PerInstance);
  monitoring->requests.clear();
  struct Case {
    const char* name;
    std::size_t fail_at;             // page that fails; past the end for none
    std::size_t execution_error_at;  // page with executionErrors; past the end for none
    std::vector<std::string> asked;  // instances then queried alone, in visiting order
  };
  // Pages of two series, order 1 2 4 5 7 3: page 0 = 1, page 1 = 2, page 2 = 4, ...
  const Case cases[] = {
      {"whole answer", 99, 99, {}},
      {"page 2 fails: 4, 5, 7 and the empty 6 are asked alone", 2, 99, {"4", "5", "6", "7"}},
      {"first page fails: every instance alone", 0, 99, {"1", "2", "4", "5", "6", "7"}},
      {"executionErrors on page 1: what no page held is asked alone", 99, 1, {"6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    project_answer({1, 2, 4, 5, 7, 3}, 2);
    monitoring->project_fail_at = c.fail_at;
    if (c.execution_error_at < monitoring->project_pages.size())
      monitoring->project_pages[c.execution_error_at].execution_errors.push_back(
          {{"code", 14}, {"message", "Query could not be completed in time for some shards."}});
    monitoring->requests.clear();
    log::Capture capture;
    EXPECT_EQ(discover(MetricsFetch::ProjectQuery), reference);
    EXPECT_EQ(single_queries(), c.asked);
    EXPECT_EQ(capture.find("gcp_monitoring_query_incomplete") != nullptr, !c.asked.empty());
    EXPECT_EQ(capture.field("gcp_instance_skipped_no_metrics", "instance_id"), "6");
  }
}

// A page that fails and an instance whose own query fails too: that instance alone is
// skipped and logged, every other keeps its record.
TEST_F(ProjectQueryTest, AnInstanceWhoseOwnQueryFailsTooIsSkippedAlone) {
  project_answer({1, 2, 4, 5, 7}, 4);
  monitoring->project_fail_at = 1;
  monitoring->series["5"] = Script::failing(0);
  log::Capture capture;
  const Records records = discover(MetricsFetch::ProjectQuery);
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record["instance_id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "4", "7"}));
  EXPECT_EQ(capture.field("gcp_monitoring_error", "instance_id"), "5");
  EXPECT_TRUE(capture.field("gcp_monitoring_query_incomplete", "error").get<std::string>().find("unavailable") !=
              std::string::npos);
}

// A token that comes round again ends the walk; the instances it did not reach are asked alone.
TEST_F(ProjectQueryTest, ARepeatedPageTokenEndsTheQuery) {
  const Records reference = discover(MetricsFetch::PerInstance);
  monitoring->requests.clear();
  project_answer({1, 2, 4, 5, 7}, 2);
  monitoring->project_pages[1].next_page_token = "page-1";
  log::Capture capture;
  EXPECT_EQ(discover(MetricsFetch::ProjectQuery), reference);
  EXPECT_EQ(monitoring->page_requests.size(), 2u);
  EXPECT_EQ(single_queries(), (std::vector<std::string>{"4", "5", "6", "7"}));
}

}  // namespace
}  // namespace kelvora::cloud::gcp
