#pragma once
// A loopback EC2 + CloudWatch for discovery at fleet scale: every region holds running
// instances with a CPU history made up from their ids, served through DescribeInstances,
// GetMetricStatistics and GetMetricData alike, with faults to switch on (failing results,
// partial pages, throttling, a refused GetMetricData). STS GetCallerIdentity names its account.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvora/core/time.hpp"
#include "platform/test_support.hpp"

namespace kelvora::testing {

class FleetServer {
 public:
  /// An XML type the loopback library does not compress (its brotli would cost more than
  /// the whole discovery).
  static constexpr const char* XML = "application/vnd.kelvora.test+xml";
  /// Instances per region; instances without history are listed but have no samples.
  std::map<std::string, int> instances_per_region;
  std::set<std::string> without_history;
  std::size_t samples = 288;    ///< five-minute samples of each instance before `latest`
  Instant latest;               ///< the newest sample's time
  /// GetMetricData answers these statuses for an instance's queries.
  std::map<std::string, std::string> failing_results;
  bool partial_pages = false;   ///< the first page of each call stops half way (PartialData)
  std::string garbled_average;  ///< this instance's first Average is no number
  int throttled_metric_data = 0;  ///< the next this many GetMetricData calls are throttled
  bool every_other_throttled = false;  ///< GetMetricData calls are throttled by turns, whoever makes them
  bool metric_data_refused = false;
  /// Instances whose CloudWatch agent publishes used memory (under InstanceId and
  /// InstanceType, as an agent that appends dimensions does).
  std::set<std::string> with_agent_memory;
  /// Held back before every answer (benchmarks: a service's round trip).
  std::chrono::milliseconds latency{0};
  /// Whose instances these are: what STS GetCallerIdentity answers.
  std::string account = "123456789012";
  /// Asked before each GetMetricData call with its region: false throttles the call (a
  /// quota the service enforces). Empty: every call is let through.
  std::function<bool(const std::string& region)> admit_metric_data;

  FleetServer() {
    // Read through a content reader: the library refuses form bodies over 8 KB otherwise,
    // and a GetMetricData call of 500 queries is about 100 KB.
    server_.server.Post("/", [this](const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& content) {
      std::string body;
      content([&body](const char* data, std::size_t length) {
        body.append(data, length);
        return true;
      });
      answer(request, body, response);
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }

  static std::string instance_id(const std::string& region, int index) {
    return fmt::format("i-{}{:05d}", region.substr(region.find('-') + 1), index);
  }
  /// The statistics of sample `k` (0 is the newest) of an instance.
  static double average(const std::string& id, std::size_t k) {
    return static_cast<double>((std::hash<std::string>{}(id) + k * 7) % 80) + 0.5;
  }
  int calls(const std::string& action) {
    std::lock_guard lock(mutex_);
    return calls_[action];
  }

 private:
  using Form = std::map<std::string, std::string>;

  static std::string decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out.push_back(' ');
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }
  static Form parse_form(const std::string& body) {
    Form form;
    std::size_t at = 0;
    while (at <= body.size()) {
      const auto end = std::min(body.find('&', at), body.size());
      const std::string pair = body.substr(at, end - at);
      const auto equals = pair.find('=');
      if (!pair.empty()) form[decode(pair.substr(0, equals))] = equals == std::string::npos ? "" : decode(pair.substr(equals + 1));
      at = end + 1;
    }
    return form;
  }
  static std::string region_of(const httplib::Request& request) {
    // Credential=AKID/20250501/eu-west-1/monitoring/aws4_request
    const std::string auth = request.get_header_value("Authorization");
    const auto first = auth.find('/', auth.find("Credential="));
    const auto second = auth.find('/', first + 1);
    return auth.substr(second + 1, auth.find('/', second + 1) - second - 1);
  }
  static std::string stamp(Instant at) {
    const std::string text = format_iso(at);
    return text.substr(0, text.size() - 6) + "Z";
  }
  Instant sample_time(std::size_t k) const { return latest - std::chrono::minutes(5) * static_cast<long>(k); }
  static double statistic(const std::string& id, std::size_t k, const std::string& name) {
    const double avg = average(id, k);
    return name == "Maximum" ? avg + 5 : name == "Minimum" ? avg - 0.5 : avg;
  }
  /// Sample indexes inside [start, end), oldest first.
  std::vector<std::size_t> inside(const std::string& id, Instant start, Instant end) const {
    std::vector<std::size_t> out;
    if (without_history.count(id) != 0) return out;
    for (std::size_t k = samples; k-- > 0;)
      if (sample_time(k) >= start && sample_time(k) < end) out.push_back(k);
    return out;
  }

  void answer(const httplib::Request& request, const std::string& body, httplib::Response& response) {
    const Form form = parse_form(body);
    const std::string action = form.count("Action") != 0 ? form.at("Action") : "";
    if (latency.count() > 0) std::this_thread::sleep_for(latency);
    const bool over_quota = action == "GetMetricData" && admit_metric_data && !admit_metric_data(region_of(request));
    std::unique_lock lock(mutex_);
    ++calls_[action];
    if (action == "GetCallerIdentity") {
      response.set_content(fmt::format("<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::{0}:user/"
                                       "fleet</Arn><UserId>AIDAFLEET</UserId><Account>{0}</Account>"
                                       "</GetCallerIdentityResult></GetCallerIdentityResponse>",
                                       account),
                           XML);
      return;
    }
    if (action == "DescribeInstances") {
      const std::string region = region_of(request);
      std::string items;
      for (int i = 0; i < instances_per_region[region]; ++i)
        items += fmt::format("<item><instanceId>{}</instanceId><instanceType>m5.large</instanceType>"
                             "<instanceState><code>16</code><name>running</name></instanceState>"
                             "<placement><availabilityZone>{}a</availabilityZone></placement></item>",
                             instance_id(region, i), region);
      response.set_content(fmt::format("<DescribeInstancesResponse><reservationSet><item><reservationId>r-1"
                                       "</reservationId><instancesSet>{}</instancesSet></item></reservationSet>"
                                       "</DescribeInstancesResponse>",
                                       items),
                           XML);
      return;
    }
    if (action == "ListMetrics") {
      const std::string region = region_of(request);
      std::string members;
      for (int i = 0; i < instances_per_region[region]; ++i) {
        const std::string id = instance_id(region, i);
        if (with_agent_memory.count(id) == 0 || form.at("MetricName") != "mem_used_percent") continue;
        members += fmt::format("<member><Namespace>CWAgent</Namespace><MetricName>mem_used_percent</MetricName>"
                               "<Dimensions><member><Name>InstanceId</Name><Value>{}</Value></member><member>"
                               "<Name>InstanceType</Name><Value>m5.large</Value></member></Dimensions></member>",
                               id);
      }
      response.set_content(fmt::format("<ListMetricsResponse><ListMetricsResult><Metrics>{}</Metrics>"
                                       "</ListMetricsResult></ListMetricsResponse>",
                                       members),
                           XML);
      return;
    }
    const Instant start = parse_iso(form.at("StartTime"));
    const Instant end = parse_iso(form.at("EndTime"));
    if (action == "GetMetricStatistics") {
      const std::string id = form.at("Dimensions.member.1.Value");
      std::string points;
      for (const auto k : inside(id, start, end)) {
        points += fmt::format("<member><Timestamp>{}</Timestamp><Unit>Percent</Unit>", stamp(sample_time(k)));
        for (const char* name : {"Average", "Maximum", "Minimum"})
          points += fmt::format("<{0}>{1}</{0}>", name, statistic(id, k, name));
        points += "</member>";
      }
      response.set_content(fmt::format("<GetMetricStatisticsResponse><GetMetricStatisticsResult><Label>CPUUtilization"
                                       "</Label><Datapoints>{}</Datapoints></GetMetricStatisticsResult>"
                                       "</GetMetricStatisticsResponse>",
                                       points),
                           XML);
      return;
    }
    if (action != "GetMetricData") {
      response.status = 400;
      return;
    }
    if (every_other_throttled && metric_data_answers_++ % 2 == 0) ++throttled_metric_data;
    if (metric_data_refused || throttled_metric_data > 0 || over_quota) {
      const bool throttled = !metric_data_refused;
      if (throttled && !over_quota) --throttled_metric_data;
      response.status = throttled ? 400 : 403;
      response.set_content(
          fmt::format("<ErrorResponse><Error><Type>Sender</Type><Code>{}</Code><Message>{}</Message></Error>"
                      "<RequestId>r-1</RequestId></ErrorResponse>",
                      throttled ? "Throttling" : "AccessDenied",
                      throttled ? "Rate exceeded" : "not authorized to perform: cloudwatch:GetMetricData"),
          XML);
      return;
    }
    const bool second_page = form.count("NextToken") != 0;
    std::string results;
    for (int q = 1; form.count(fmt::format("MetricDataQueries.member.{}.Id", q)) != 0; ++q) {
      const std::string prefix = fmt::format("MetricDataQueries.member.{}.", q);
      const std::string id = form.at(prefix + "MetricStat.Metric.Dimensions.member.1.Value");
      const std::string stat = form.at(prefix + "MetricStat.Stat");
      std::string status = "Complete";
      std::vector<std::size_t> points = inside(id, start, end);
      if (auto failing = failing_results.find(id); failing != failing_results.end()) {
        status = failing->second;
        points.clear();
      } else if (partial_pages) {
        const std::size_t half = points.size() / 2;
        if (second_page) {
          points.erase(points.begin(), points.begin() + static_cast<long>(half));
        } else {
          points.resize(half);
          status = "PartialData";
        }
      }
      std::string stamps, values;
      for (const auto k : points) {
        stamps += "<member>" + stamp(sample_time(k)) + "</member>";
        if (id == garbled_average && stat == "Average" && k == points.front()) values += "<member>n/a</member>";
        else values += fmt::format("<member>{}</member>", statistic(id, k, stat));
      }
      results += fmt::format("<member><Id>{}</Id><Label>{}</Label><StatusCode>{}</StatusCode><Timestamps>{}</Timestamps>"
                             "<Values>{}</Values></member>",
                             form.at(prefix + "Id"), id, status, stamps, values);
    }
    const std::string token = partial_pages && !second_page ? "<NextToken>page-2</NextToken>" : "";
    response.set_content(fmt::format("<GetMetricDataResponse><GetMetricDataResult><MetricDataResults>{}"
                                     "</MetricDataResults>{}<Messages/></GetMetricDataResult></GetMetricDataResponse>",
                                     results, token),
                         XML);
  }

  std::mutex mutex_;
  int metric_data_answers_ = 0;
  std::map<std::string, int> calls_;
  LoopbackServer server_;
};

}  // namespace kelvora::testing
