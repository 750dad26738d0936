#include "kelvora/pipeline/candidates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "kelvora/analysis/naming.hpp"
#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "kelvora/core/log.hpp"
#include "kelvora/core/text.hpp"
#include "kelvora/core/text_forms.hpp"
#include "kelvora/models/candidate.hpp"
#include "kelvora/models/record_builder.hpp"
#include "kelvora/pipeline/csv.hpp"
#include "kelvora/pipeline/profile_row.hpp"

namespace kelvora::pipeline {

namespace {

const log::Logger logger{"kelvora.pipeline.candidates"};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Band tests. These are fixed: the configured classification thresholds describe a
// workload, these decide how far its size may move.
constexpr double LOW_AVG_CPU = 20.0;
constexpr double LOW_PLANNING_CPU = 50.0;
constexpr double HIGH_PLANNING_CPU = 75.0;
constexpr double HIGH_AVG_CPU = 60.0;
constexpr double IDLE_AVG_CPU = 1.0;
constexpr double IDLE_PEAK_CPU = 5.0;
constexpr double BURSTY_CV = 0.7;
constexpr double STEEP_P95_CPU = 90.0;
constexpr double RISING_P95_CPU = 80.0;
constexpr double STEEP_UPGRADE = 2.0;
constexpr double RISING_UPGRADE = 1.5;
constexpr double GENTLE_UPGRADE = 1.25;
constexpr double UNKNOWN_P95_UPGRADE = 1.5;
constexpr double MIN_RESOURCE = 1.0;
constexpr double IDLE_MIN_MEMORY_GB = 0.5;
constexpr double BURSTY_VCPU_SHARE = 0.6;
constexpr double STEADY_VCPU_SHARE = 0.5;
constexpr double STEADY_VCPU_CEILING = 0.75;
constexpr double LOW_MEMORY_SHARE = 0.5;
constexpr double NORMAL_LOWER = 0.75;
constexpr double NORMAL_UPPER = 1.25;
// When the band holds no offer, any small VM (1 to 2 vCPU) is better than nothing.
constexpr ResourceBand EXPANDED_BAND{.vcpu_min = 1.0, .vcpu_max = 2.0, .any_memory = true};

// When a memory floor lies above a band's memory ceiling, the ceiling moves this far above
// the floor, so the band still spans sizes rather than one exact amount.
constexpr double FLOOR_CEILING_ROOM = 1.25;

constexpr const char* BASELINE_ONLY_COLUMNS[] = {
    "Provider", "Instance", "vCPU", "MemoryGB", "Region", "OS", "PricePerHourUSD"};

const Value* cell(const Value& row, std::string_view key) {
  const auto found = row.find(key);
  return found == row.end() ? nullptr : &*found;
}

bool is_blank(const Value* value) { return value == nullptr || is_null_or_nan(*value); }

// A profile figure as a real; NaN when absent, empty or not a number.
double profile_number(const Value* value) {
  if (is_blank(value)) return NaN;
  return to_real(*value).value_or(NaN);
}

std::string stripped_text(const Value& value) {
  return std::string(strip_text(text_form(value)));
}

// max(a, b) that keeps `a` unless `b` is greater, so a NaN `b` leaves `a`.
double keep_unless_greater(double a, double b) { return b > a ? b : a; }

struct Figures {
  double avg_cpu, peak_cpu, p95_cpu, cv, planning_cpu;
  Value workload_type, burstiness;
  bool low_util, high_util, idle;
};

Figures read_figures(const ProfileRow& row) {
  Figures f;
  f.avg_cpu = profile_number(row.avg_cpu_util);
  f.peak_cpu = profile_number(row.peak_cpu_util);
  f.p95_cpu = profile_number(row.p95_cpu_util);
  f.cv = profile_number(row.coefficient_of_variation);
  f.planning_cpu = std::isnan(f.p95_cpu) ? f.peak_cpu : f.p95_cpu;
  f.workload_type = row.workload_type ? *row.workload_type : Value("unknown");
  f.burstiness = row.burstiness ? *row.burstiness : Value("unknown");
  f.low_util = f.avg_cpu < LOW_AVG_CPU && f.planning_cpu < LOW_PLANNING_CPU;
  f.high_util = f.planning_cpu > HIGH_PLANNING_CPU || f.avg_cpu > HIGH_AVG_CPU;
  f.idle = f.avg_cpu < IDLE_AVG_CPU && f.peak_cpu < IDLE_PEAK_CPU;
  return f;
}

struct Baseline {
  bool resolved = false;
  std::size_t row = 0;
  double vcpu = NaN;
  double memory = NaN;
  double price = NaN;
  std::string os, provider, region, instance;
};

[[noreturn]] void lookup_failed(const std::string& message) { throw Error(message, "ValueError"); }

std::size_t find_baseline_row(const ProfileRow& workload_row, const PriceTable& prices) {
  const Value* provider_cell = workload_row.provider;
  const Value* instance_cell = workload_row.instance_type;
  const Value* region_cell = workload_row.region;
  if (is_blank(provider_cell) || is_blank(instance_cell) || is_blank(region_cell))
    lookup_failed("Workload row lacks provider, instance_type or region");
  const std::string provider = lower_text(stripped_text(*provider_cell));
  const std::string instance_type = stripped_text(*instance_cell);

  if (provider == "aws") {
    const std::string region_label = analysis::aws_region_label(text_form(*region_cell));
    if (auto found = prices.aws_baseline(region_label, instance_type)) return *found;
    lookup_failed(fmt::format("Current AWS instance not found in EU catalogue: {} in {}",
                              instance_type, region_label));
  }
  if (provider == "azure") {
    const std::string raw_region = stripped_text(*region_cell);
    std::vector<std::string> instance_keys;
    for (const auto& variant : analysis::azure_instance_variants(instance_type))
      if (!variant.empty()) instance_keys.push_back(analysis::squash(variant));
    if (auto found = prices.azure_baseline(analysis::squash(raw_region), instance_keys))
      return *found;
    lookup_failed(
        fmt::format("Current Azure instance not found in EU catalogue. Region: {}, Instance: {}",
                    raw_region, instance_type));
  }
  if (provider == "gcp" && prices.gcp_offered()) {
    // Google VMs are discovered in a region code, the machine-type rows carry the same.
    const std::string region = stripped_text(*region_cell);
    if (auto found = prices.gcp_baseline(region, instance_type)) return *found;
    if (instance_type.find("custom-") != std::string::npos)
      lookup_failed(fmt::format("Current GCP custom machine type has no custom Core/Ram price: {} in {}",
                                instance_type, region));
    lookup_failed(fmt::format("Current GCP machine type not found in EU catalogue: {} in {}", instance_type, region));
  }
  lookup_failed("Unsupported provider: " + provider);
}

double profile_size(const Value& value) {
  if (auto number = to_real(value)) return *number;
  if (value.is_string())
    throw Error("could not convert string to float: " +
                    kelvora::quoted(value.get_ref<const std::string&>()),
                "ValueError");
  throw Error(
      "float() argument must be a string or a real number, not " + text_form(value),
      "TypeError");
}

std::string text_or_empty(const Value* value) {
  return value == nullptr ? std::string() : stripped_text(*value);
}

Baseline resolve_baseline(const ProfileRow& workload_row, const PriceTable& prices) {
  Baseline b;
  try {
    b.row = find_baseline_row(workload_row, prices);
    b.resolved = true;
  } catch (const std::exception& error) {
    const Value* id = workload_row.workload_id;
    logger.warning("baseline_not_resolved",
                   {{"workload_id", id ? *id : Value(nullptr)}, {"error", error.what()}});
    const Value* vcpu = workload_row.vcpu;
    const Value* memory = workload_row.memory_gb;
    const auto missing = [](const Value* v) {
      return is_blank(v) || (v->is_string() && v->get_ref<const std::string&>().empty());
    };
    if (missing(vcpu) || missing(memory))
      throw Error(
          fmt::format(
              "Baseline unresolved and workload profile lacks vcpu or memory_gb. workload_id {}. "
              "Baseline error: {}",
              id ? text_form(*id) : std::string("None"), error.what()),
          "ValueError");
    b.vcpu = profile_size(*vcpu);
    b.memory = profile_size(*memory);
    const Value* os = workload_row.os;
    b.os = is_blank(os) ? std::string() : stripped_text(*os);
    if (b.os.empty()) b.os = "Unknown";
    b.provider = text_or_empty(workload_row.provider);
    b.region = text_or_empty(workload_row.region);
    b.instance = text_or_empty(workload_row.instance_type);
    return b;
  }
  b.vcpu = prices.vcpu(b.row);
  b.memory = prices.memory_gb(b.row);
  b.price = prices.price(b.row);
  b.os = std::string(strip_text(prices.text(b.row, "OS")));
  if (b.os.empty()) b.os = "Unknown";
  b.provider = std::string(strip_text(prices.text(b.row, "Provider")));
  b.region = std::string(strip_text(prices.text(b.row, "Region")));
  b.instance = std::string(strip_text(prices.text(b.row, "Instance")));
  return b;
}

struct BandChoice {
  std::string name;
  ResourceBand band;
};

BandChoice choose_band(const Figures& f, double v, double m) {
  if (f.idle) return {"idle_workload", {MIN_RESOURCE, v, IDLE_MIN_MEMORY_GB, m}};
  if (f.low_util) {
    const bool bursty =
        (f.burstiness.is_string() && f.burstiness.get_ref<const std::string&>() == "high") ||
        f.cv > BURSTY_CV;
    const double memory_min = keep_unless_greater(MIN_RESOURCE, LOW_MEMORY_SHARE * m);
    if (bursty)
      return {"low_utilization",
              {keep_unless_greater(MIN_RESOURCE, BURSTY_VCPU_SHARE * v), v, memory_min, m}};
    return {"low_utilization",
            {keep_unless_greater(MIN_RESOURCE, STEADY_VCPU_SHARE * v), STEADY_VCPU_CEILING * v,
             memory_min, m}};
  }
  if (f.high_util) {
    double factor = GENTLE_UPGRADE;
    if (std::isnan(f.p95_cpu))
      factor = UNKNOWN_P95_UPGRADE;
    else if (f.p95_cpu > STEEP_P95_CPU)
      factor = STEEP_UPGRADE;
    else if (f.p95_cpu > RISING_P95_CPU)
      factor = RISING_UPGRADE;
    return {"high_utilization", {v, factor * v, m, factor * m}};
  }
  return {"normal", {NORMAL_LOWER * v, NORMAL_UPPER * v, NORMAL_LOWER * m, NORMAL_UPPER * m}};
}

// The memory the workload needs, with the events that say which rule gave it.
MemoryFloor needed_memory(const ProfileRow& workload_row, const Baseline& baseline) {
  const Value* id = workload_row.workload_id;
  const Value workload_id = id ? *id : Value(nullptr);
  const MemoryHistory history = read_memory_history(workload_row.memory_source, workload_row.p99_memory_util);
  if (history.fault == MemoryHistory::Fault::Negative)
    logger.warning("memory_history_ignored",
                   {{"workload_id", workload_id}, {"p99_memory_util", history.reported_percent}});
  else if (history.fault == MemoryHistory::Fault::OverFull)
    logger.warning("memory_history_capped", {{"workload_id", workload_id},
                                             {"p99_memory_util", history.reported_percent},
                                             {"capped_to", FULL_PERCENT}});
  const MemoryFloor floor = memory_floor(baseline.memory, history);
  if (floor.floor_gb)
    logger.info("memory_floor_applied", {{"workload_id", workload_id},
                                         {"rule", std::string(memory_rule_name(floor.rule))},
                                         {"floor_gb", *floor.floor_gb}});
  else
    logger.info("memory_floor_skipped", {{"workload_id", workload_id}, {"reason", "current memory unknown"}});
  return floor;
}

// The band's lower memory bound becomes the floor unless its own is tighter.
void raise_memory_floor(ResourceBand& band, double floor_gb) {
  if (band.any_memory) {
    band = {.vcpu_min = band.vcpu_min, .vcpu_max = band.vcpu_max, .memory_min = floor_gb,
            .memory_max = std::numeric_limits<double>::infinity(), .any_memory = false};
    return;
  }
  if (!(floor_gb > band.memory_min)) return;
  band.memory_min = floor_gb;
  if (floor_gb > band.memory_max) band.memory_max = floor_gb * FLOOR_CEILING_ROOM;
}

std::string range_text(double low, double high) {
  return real_text(low) + "-" + real_text(high);
}

models::CandidateLead lead_of(const ProfileRow& workload_row, const Baseline& b, const Figures& f,
                              std::string band) {
  const Value* id = workload_row.workload_id;
  models::CandidateLead lead;
  lead.workload_id = id ? *id : Value(nullptr);
  lead.baseline_provider = b.provider;
  lead.baseline_region = b.region;
  lead.baseline_instance = b.instance;
  lead.baseline_price_per_hour_usd = b.price;
  lead.baseline_vcpu = b.vcpu;
  lead.baseline_memory_gb = b.memory;
  lead.baseline_resolved = b.resolved;
  lead.baseline_os = b.os;
  lead.band = std::move(band);
  lead.workload_avg_cpu = f.avg_cpu;
  lead.workload_p95_cpu = f.p95_cpu;
  lead.workload_cv = f.cv;
  lead.workload_type = f.workload_type;
  lead.workload_burstiness = f.burstiness;
  return lead;
}

bool is_lead_column(std::string_view name) {
  for (const char* lead : models::CANDIDATE_LEAD_COLUMNS)
    if (name == lead) return true;
  return false;
}

// The offer columns of a set: those of `columns` whose names the lead does not already use,
// with their positions in `columns`.
struct OfferShape {
  models::CandidateSet::Columns names;
  std::vector<std::size_t> positions;
};

OfferShape offer_shape(const std::vector<std::string>& columns) {
  auto names = std::make_shared<std::vector<std::string>>();
  OfferShape shape;
  for (std::size_t c = 0; c < columns.size(); ++c)
    if (!is_lead_column(columns[c])) {
      names->push_back(columns[c]);
      shape.positions.push_back(c);
    }
  shape.names = std::move(names);
  return shape;
}

std::string csv_cell(const Value& value) {
  if (is_null_or_nan(value)) return {};
  return text_form(value);
}

// The two shapes a set can take with one price table, built once for all its sets.
struct SetShapes {
  OfferShape offers;    // candidates drawn from the price table
  OfferShape baseline;  // the baseline alone
};

SetShapes set_shapes(const PriceTable& prices) {
  const std::vector<std::string> baseline_columns(std::begin(BASELINE_ONLY_COLUMNS),
                                                  std::end(BASELINE_ONLY_COLUMNS));
  return {offer_shape(prices.columns()), offer_shape(baseline_columns)};
}

models::CandidateSet build_set(const ProfileRow& workload_row, const PriceTable& prices,
                               std::int64_t top_n_per_band, MemoryAware memory_aware,
                               const SetShapes& shapes) {
  const Figures figures = read_figures(workload_row);
  const Baseline baseline = resolve_baseline(workload_row, prices);
  const std::size_t pool = prices.pool_for(baseline.os);
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(top_n_per_band, 0));
  // At least one row is looked for even when none may be kept, so the band and widening
  // decisions do not depend on the cut.
  const std::size_t search = std::max<std::size_t>(limit, 1);

  auto [band_name, band] = choose_band(figures, baseline.vcpu, baseline.memory);
  std::optional<double> floor_gb;
  if (memory_aware == MemoryAware::Yes) floor_gb = needed_memory(workload_row, baseline).floor_gb;
  if (floor_gb) raise_memory_floor(band, *floor_gb);
  std::vector<std::size_t> offers = prices.cheapest(pool, band, search);
  if (offers.empty()) {
    logger.info("candidates_expanding_search",
                {{"vcpu_range", range_text(band.vcpu_min, band.vcpu_max)},
                 {"mem_range", range_text(band.memory_min, band.memory_max)}});
    ResourceBand expanded = EXPANDED_BAND;
    if (floor_gb) raise_memory_floor(expanded, *floor_gb);
    offers = prices.cheapest(pool, expanded, search);
    band_name += "_expanded";
  }

  if (offers.empty()) {
    const Value* id = workload_row.workload_id;
    logger.warning("candidates_none_found", {{"workload_id", id ? *id : Value(nullptr)}});
    if (!baseline.resolved)
      return models::CandidateSet(lead_of(workload_row, baseline, figures, band_name), shapes.offers.names);
    models::CandidateSet set(lead_of(workload_row, baseline, figures, "current_only"), shapes.baseline.names);
    if (limit > 0) {
      const Value cells[] = {baseline.provider, baseline.instance, baseline.vcpu, baseline.memory,
                             baseline.region,   baseline.os,       baseline.price};
      std::vector<Value> row;
      for (const auto c : shapes.baseline.positions) row.push_back(cells[c]);
      set.add_offer(std::move(row));
    }
    return set;
  }

  if (offers.size() > limit) offers.resize(limit);
  models::CandidateSet set(lead_of(workload_row, baseline, figures, std::move(band_name)), shapes.offers.names);
  for (const auto offer : offers) {
    std::vector<Value> row;
    row.reserve(shapes.offers.positions.size());
    for (const auto c : shapes.offers.positions) row.push_back(prices.cell(offer, c));
    set.add_offer(std::move(row));
  }
  return set;
}

}  // namespace

Value find_current_instance_row(const Value& workload_row, const PriceTable& prices) {
  return prices.row(find_baseline_row(ProfileRow::of(workload_row), prices));
}

models::CandidateSet build_candidates(const Value& workload_row, const PriceTable& prices,
                                      std::int64_t top_n_per_band, MemoryAware memory_aware) {
  return build_set(ProfileRow::of(workload_row), prices, top_n_per_band, memory_aware, set_shapes(prices));
}

CandidateSets build_candidate_sets(const Table& profiles, const PriceTable& prices,
                                   const CandidateOptions& options,
                                   const std::vector<std::string>& workload_ids) {
  const std::unordered_set<std::string> wanted(workload_ids.begin(), workload_ids.end());
  const SetShapes shapes = set_shapes(prices);
  CandidateSets sets;
  for (const auto& profile : profiles.rows()) {
    const ProfileRow row = ProfileRow::of(profile);
    std::string wid = row.workload_id ? text_form(*row.workload_id) : std::string("None");
    if (!wanted.empty() && !wanted.contains(wid)) continue;
    try {
      models::CandidateSet set = build_set(row, prices, options.top_n_per_band, options.memory_aware, shapes);
      const Value band = set.empty() ? Value("N/A") : Value(set.lead().band);
      const std::size_t count = set.size();
      sets.assign(wid, std::move(set));
      logger.info("candidate_set_built",
                  {{"workload_id", wid}, {"band", band}, {"candidates", count}});
    } catch (const std::exception& error) {
      logger.error("candidate_set_error", {{"workload_id", wid}, {"error", error.what()}});
      sets.assign(std::move(wid), models::CandidateSet{});
    }
  }
  return sets;
}

bool is_residency_constrained(const Value& value) {
  if (is_null_or_nan(value)) return false;
  const std::string text = lower_text(stripped_text(value));
  return !text.empty() && text != "none" && text != "unknown";
}

std::filesystem::path write_candidate_file(const std::filesystem::path& out_dir,
                                           std::string_view workload_id, const Table& set) {
  if (workload_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    throw InvalidArgumentError(
        fmt::format("workload id {} cannot be used in a file name", kelvora::quoted(workload_id)));
  std::string out;
  csv::append_row(out, set.columns(), "\n");
  for (const auto& row : set.rows()) {
    std::vector<std::string> fields;
    fields.reserve(set.columns().size());
    for (const auto& column : set.columns()) {
      const Value* value = cell(row, column);
      fields.push_back(value == nullptr ? std::string() : csv_cell(*value));
    }
    csv::append_row(out, fields, "\n");
  }
  const auto path = out_dir / fmt::format("candidates_{}.csv", workload_id);
  files::write_atomic(path, out);
  return path;
}

}  // namespace kelvora::pipeline
