#pragma once
// The credential pre-flight of a scan: probe each requested cloud, and in a terminal offer
// to run the cloud's own login command (terminal handed over) and probe once more.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/identity/types.hpp"
#include "kelvora/term/console.hpp"

namespace kelvora::cli {

/// Where the AWS CLI install instructions are published.
inline constexpr std::string_view AWS_INSTALL_URL =
    "https://docs.aws.amazon.com/cli/latest/userguide/getting-started-install.html";
/// Where the Google Cloud SDK install instructions are published.
inline constexpr std::string_view GCLOUD_INSTALL_URL = "https://cloud.google.com/sdk/docs/install";

/// The question that picks the AWS sign-in path, shown as it stands.
inline constexpr std::string_view AWS_PATH_QUESTION =
    "   AWS auth path — [1] aws sso login (IAM Identity Center)  [2] aws configure (static access keys)  "
    "[default 1]: ";

using Args = std::vector<std::string>;
using ProbeFn = std::function<identity::CloudIdentity()>;
/// Runs a login command with the terminal handed over; returns its exit code.
using SubprocessRunner = std::function<int(const Args& args)>;
/// A yes/no question; `default_yes` is the answer to an empty reply.
using Prompter = std::function<bool(const std::string& message, bool default_yes)>;
/// A free-text question; returns the reply.
using Asker = std::function<std::string(const std::string& message)>;
/// The full path of an executable on the search path, or nothing.
using WhichFn = std::function<std::optional<std::string>(const std::string& program)>;

/// One cloud's pre-flight.
struct ProviderStep {
  std::string provider;  ///< "aws", "azure" or "gcp"
  std::string label;     ///< the name shown in messages
  ProbeFn probe;
  std::string cli_tool;  ///< the login tool looked up on the search path
  std::string install_url;
  Args login_options{};  ///< appended to the login command line ("--profile", NAME)

  /// The login command line for this cloud; for AWS the asker picks between SSO and static
  /// keys ("2" trimmed means `aws configure`, anything else or no asker `aws sso login`).
  /// Nothing for a cloud without a login command.
  std::optional<Args> resolve_remedy(const Asker* asker) const;
};

using StepMap = std::map<std::string, ProviderStep>;

/// The steps of the three clouds: AWS, Azure and GCP probes with the `aws`, `az` and
/// `gcloud` tools.
const StepMap& default_steps();

/// The default steps, with AWS probed, and its login offered, for the named profile of the
/// shared config files instead of the default chain.
StepMap steps_for_aws_profile(const std::string& profile);

enum class Interaction {
  Allowed,    ///< questions may be asked and login commands launched (when stdin is a terminal)
  ProbeOnly,  ///< only probe and report
};

/// Every outside piece of the pre-flight; each one left empty gets its default.
struct PreflightSeams {
  term::Console* console = nullptr;    ///< standard output
  const StepMap* steps = nullptr;      ///< `default_steps()`
  SubprocessRunner runner{};           ///< the process runner's terminal hand-over; 127 when missing
  Prompter prompter{};                 ///< a yes/no question on the console, reply from stdin
  Asker asker{};                       ///< the message, then one line read from stdin
  WhichFn which{};                     ///< the process runner's search-path lookup
  std::function<bool()> stdin_isatty{};  ///< whether standard input is a terminal
};

/// The final identity of each requested cloud, in the order requested.
class IdentityMap {
 public:
  void add(std::string provider, identity::CloudIdentity identity) { entries_.emplace_back(std::move(provider), std::move(identity)); }
  /// The identity of `provider`, or null when it was not requested.
  const identity::CloudIdentity* find(std::string_view provider) const;
  const std::vector<std::pair<std::string, identity::CloudIdentity>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, identity::CloudIdentity>> entries_;
};

/// Probes each of `providers` (names without a step are skipped) and prints its status. With
/// `Interaction::Allowed` and a terminal on standard input, a cloud that is not signed in gets
/// one offer to run its login command, then one more probe. Never stops on a failed probe
/// or login; never throws for one.
IdentityMap ensure_authenticated(const std::vector<std::string>& providers,
                                 Interaction interaction = Interaction::Allowed, PreflightSeams seams = {});

}  // namespace kelvora::cli
