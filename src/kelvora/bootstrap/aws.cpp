/*
 * Prepares an AWS account for use: it makes sure a state bucket exists, hardens it and stores its
 * URI in an SSM parameter. Regions and clients are settled first, then the account ID is read,
 * since it supplies both the default bucket name and the owner check. A dry run stops there and
 * returns the planned steps. Otherwise each step adds its outcome to the result: a failed creation
 * ends the run, while later failures are recorded and the next step still runs.
 */
#include "kelvora/bootstrap/aws.hpp"

#include <functional>

#include "kelvora/core/errors.hpp"
#include "kelvora/state/discovery.hpp"

namespace kelvora::bootstrap {

namespace {

namespace sdk = cloud::aws::sdk;

std::string non_empty_or(const std::optional<std::string>& value, std::string fallback) {
  return value && !value->empty() ? *value : std::move(fallback);
}

std::string read_account_id(sdk::StsClient& sts) {
  const Value identity = sts.get_caller_identity();
  const auto account = identity.find("Account");
  const std::string id = account != identity.end() && account->is_string() ? account->get<std::string>() : "";
  // This error is raised out of bootstrap_aws and not recorded as a step, because without an
  // account ID there is neither a default bucket name nor an owner to check against.
  if (id.empty()) throw Error("STS GetCallerIdentity returned no account ID");
  return id;
}

/// Runs one hardening step; its failure is recorded, never raised.
BootstrapStep attempt(const std::string& name, const std::string& ok_detail, const std::function<void()>& action) {
  try {
    action();
    return {name, std::string(STATUS_OK), ok_detail};
  } catch (const std::exception& error) {
    return {name, std::string(STATUS_FAILED), short_step_error(error)};
  }
}

}  // namespace

std::string short_step_error(const std::exception& error) { return short_error(error); }

BootstrapResult bootstrap_aws(const AwsBootstrapOptions& options) {
  // The bucket's region is --region, else the session's, else us-east-1. Clients made here
  // are made for it, so a session without a region of its own is no obstacle; the
  // parameter goes where discovery will look, the session's region when it has one.
  std::shared_ptr<sdk::Session> session;
  std::optional<std::string> session_region;
  // A session is made only if at least one client was not supplied. With all three supplied,
  // `session_region` stays empty.
  if (!options.s3 || !options.ssm || !options.sts) {
    session = std::make_shared<sdk::Session>();
    session_region = session->context().region();
  }
  // A supplied S3 client's own region takes the place of the session's; options.region still wins
  // over both.
  const std::optional<std::string> s3_region = options.s3 ? options.s3->region() : session_region;
  const std::string region = non_empty_or(options.region, s3_region.value_or(std::string(DEFAULT_REGION)));
  // With a session in eu-west-1, options.region set to eu-central-1 and no supplied clients, the
  // bucket goes to eu-central-1 and the parameter to eu-west-1.
  const std::string parameter_region = session_region.value_or(region);
  auto s3 = options.s3 ? options.s3 : sdk::make_s3_client({session, region, std::nullopt});
  auto ssm = options.ssm ? options.ssm : sdk::make_ssm_client({session, parameter_region, std::nullopt});
  auto sts = options.sts ? options.sts : sdk::make_sts_client({session, parameter_region, std::nullopt});

  const std::string account = read_account_id(*sts);
  const std::string bucket = non_empty_or(options.bucket_name, std::string(DEFAULT_BUCKET_PREFIX) + account);
  const std::string bucket_uri = "s3://" + bucket + "/";
  const std::string parameter(state::KELVORA_PARAMETER_NAME);

  BootstrapResult result{"aws", bucket_uri, {}, options.dry_run};
  // Returns before the first S3 or SSM request; the STS lookup above has already run, so even a
  // dry run needs working credentials.
  if (options.dry_run) {
    result.steps = {
        {"create-bucket", std::string(STATUS_PLANNED), "would create s3://" + bucket + " in " + region},
        {"harden-bucket", std::string(STATUS_PLANNED), "would enable public-access block, SSE-S3, versioning"},
        {"ssm-put-parameter", std::string(STATUS_PLANNED), "would set " + parameter + " = " + bucket_uri},
    };
    return result;
  }

  // Sent with the bucket requests after creation too, so that S3 refuses them if the name belongs
  // to another account.
  const sdk::ExpectedOwner owner = account;
  bool exists = true;
  try {
    s3->head_bucket(bucket, owner);
  } catch (const std::exception&) {
    // Missing, forbidden, another account's, unreachable: all mean "not ours yet".
    exists = false;
  }
  if (exists) {
    result.steps.push_back({"create-bucket", std::string(STATUS_SKIPPED), "s3://" + bucket + " already exists"});
  } else {
    // A bucket that exists but failed the check above also arrives here; if creation is then
    // refused, the step is reported as failed and nothing is hardened or published.
    try {
      // S3 does not accept us-east-1 as a location constraint; that region is selected by leaving
      // the constraint out.
      const std::optional<std::string> constraint =
          region == DEFAULT_REGION ? std::nullopt : std::optional<std::string>(region);
      s3->create_bucket(bucket, constraint);
      result.steps.push_back({"create-bucket", std::string(STATUS_OK), "created s3://" + bucket + " in " + region});
    } catch (const std::exception& error) {
      result.steps.push_back({"create-bucket", std::string(STATUS_FAILED), short_step_error(error)});
      return result;
    }
  }

  // From here on the steps also run for a bucket that already existed, so a repeated run applies
  // the settings again.
  result.steps.push_back(attempt("block-public-access", "", [&] {
    s3->put_public_access_block(bucket, sdk::PublicAccessBlock{}, owner);
  }));
  result.steps.push_back(attempt("enable-encryption", "SSE-S3", [&] {
    s3->put_bucket_encryption(bucket, std::string(SSE_ALGORITHM), owner);
  }));
  result.steps.push_back(
      attempt("enable-versioning", "", [&] { s3->put_bucket_versioning(bucket, "Enabled", owner); }));
  // Does not depend on the hardening steps: the parameter is written even if one of them failed,
  // and an earlier value is overwritten.
  result.steps.push_back(attempt("ssm-put-parameter", parameter + " = " + bucket_uri, [&] {
    ssm->put_parameter({parameter, bucket_uri, "String", std::string(PARAMETER_DESCRIPTION), sdk::Overwrite::Yes});
  }));
  return result;
}

}  // namespace kelvora::bootstrap
