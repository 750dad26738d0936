#pragma once
// Fakes shared by the state tests: an SSM client that answers from a script.

#include <functional>
#include <string>

#include "kelvora/cloud/aws/sdk/errors.hpp"
#include "kelvora/cloud/aws/sdk/ssm.hpp"

namespace kelvora::testing {

class FakeSsm final : public cloud::aws::sdk::SsmClient {
 public:
  std::function<Value(const std::string&)> on_get;
  int get_calls = 0;

  Value get_parameter(const std::string& name) override {
    ++get_calls;
    if (!on_get) throw cloud::aws::sdk::AwsError("ParameterNotFound", "Parameter " + name + " not found.", 400);
    return on_get(name);
  }
  Value put_parameter(const cloud::aws::sdk::PutParameterRequest&) override { return Value::object(); }
  std::optional<std::string> region() const override { return "eu-west-1"; }

  static std::shared_ptr<FakeSsm> holding(const std::string& value) {
    auto ssm = std::make_shared<FakeSsm>();
    ssm->on_get = [value](const std::string&) { return Value{{"Parameter", {{"Value", value}}}}; };
    return ssm;
  }
};

}  // namespace kelvora::testing

#include <filesystem>
#include <vector>

#include "kelvora/core/files.hpp"
#include "kelvora/platform/process.hpp"

namespace kelvora::testing {

/// A process runner that records each argument list and answers from a script; a step may
/// write into a file named on the command line, as the real tools do before they fail.
class ScriptedRunner final : public platform::ProcessRunner {
 public:
  struct Step {
    platform::ProcessResult result;
    std::string write_to_file;  ///< bytes written first to the file named on the command line
  };
  std::vector<Step> steps;
  std::vector<std::vector<std::string>> calls;
  /// For each `run_until` call: whether its stop condition held for the scripted error.
  std::vector<bool> stop_held;

  platform::ProcessResult run(const std::vector<std::string>& argv, std::optional<std::chrono::seconds>) override {
    calls.push_back(argv);
    if (steps.empty()) return {1, "", "no scripted answer"};
    Step step = steps.front();
    steps.erase(steps.begin());
    if (!step.write_to_file.empty()) files::write_atomic(file_argument(argv), step.write_to_file);
    return step.result;
  }
  platform::ProcessResult run_until(const std::vector<std::string>& argv, const platform::StopCondition& stop) override {
    platform::ProcessResult result = run(argv, std::nullopt);
    stop_held.push_back(stop(result.stderr_text));
    if (stop_held.back()) {
      result.exit_code = 128 + 9;
      result.signal = 9;
      result.stopped = true;
    }
    return result;
  }
  /// The value of `--file` (az), else the last argument (gcloud cp).
  static std::string file_argument(const std::vector<std::string>& argv) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--file") return argv[i + 1];
    }
    return argv.back();
  }
  int run_interactive(const std::vector<std::string>&) override { return 1; }
  std::optional<std::string> which(const std::string& program) override { return "/usr/bin/" + program; }
};

}  // namespace kelvora::testing
