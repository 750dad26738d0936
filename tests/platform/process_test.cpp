#include "kelvora/platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kelvora/core/errors.hpp"
#include "kelvora/core/files.hpp"
#include "platform/test_support.hpp"

namespace kelvora::platform {
namespace {

using kelvora::testing::ScopedEnv;
using kelvora::testing::TempDir;

void write_script(const std::filesystem::path& path, const std::string& body) {
  files::write_atomic(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

TEST(ProcessRunner, CapturesOutputErrorAndExitCodeWithoutAShell) {
  auto runner = default_process_runner();
  // Arguments reach the program verbatim: no word splitting, globbing or substitution.
  const auto result = runner->run({"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "$(id)",
                                   "*", "; rm -rf /"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.stdout_text, "a b|$(id)|*|; rm -rf /|");
  EXPECT_EQ(result.stderr_text, "oops\n");
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream far exceeds a pipe buffer; reading one while the child blocks on the
  // other would hang.
  const auto result = default_process_runner()->run(
      {"sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo outline-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
                   "echo errline-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx >&2; i=$((i+1)); done"},
      std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_GT(result.stdout_text.size(), 150000u);
  EXPECT_GT(result.stderr_text.size(), 150000u);
  EXPECT_NE(result.stdout_text.find("outline-2999-"), std::string::npos);
  EXPECT_NE(result.stderr_text.find("errline-2999-"), std::string::npos);
}

TEST(ProcessRunner, MissingProgramGives127) {
  auto runner = default_process_runner();
  const auto result = runner->run({"kelvora-no-such-program-xyz", "--help"});
  EXPECT_EQ(result.exit_code, 127);
  EXPECT_NE(result.stderr_text.find("kelvora-no-such-program-xyz"), std::string::npos);
  EXPECT_EQ(runner->run_interactive({"kelvora-no-such-program-xyz"}), 127);
  EXPECT_THROW(runner->run({}), InvalidArgumentError);
}

TEST(ProcessRunner, TimeOutKillsTheChild) {
  const auto started = std::chrono::steady_clock::now();
  try {
    default_process_runner()->run({"sleep", "30"}, std::chrono::seconds(1));
    FAIL() << "expected a time-out";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "TimeoutError");
    EXPECT_NE(std::string(error.what()).find("sleep"), std::string::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ProcessRunner, InteractiveReturnsExitCodeAndSignals) {
  auto runner = default_process_runner();
  EXPECT_EQ(runner->run_interactive({"sh", "-c", "exit 7"}), 7);
  EXPECT_EQ(runner->run_interactive({"true"}), 0);
  EXPECT_EQ(runner->run_interactive({"sh", "-c", "kill -TERM $$"}), 128 + 15);
}

TEST(ProcessRunner, ASignalIsNamed) {
  struct Case {
    const char* signal;
    int number;
    const char* text;
  };
  for (const Case& c : {Case{"KILL", 9, "killed by signal 9 (SIGKILL)"}, Case{"TERM", 15, "killed by signal 15 (SIGTERM)"},
                        Case{"SEGV", 11, "killed by signal 11 (SIGSEGV)"}}) {
    const auto result = default_process_runner()->run({"sh", "-c", std::string("kill -") + c.signal + " $$"});
    EXPECT_EQ(result.exit_code, 128 + c.number) << c.signal;
    EXPECT_EQ(result.signal, c.number) << c.signal;
    EXPECT_EQ(signal_text(result), c.text);
  }
  const auto exited = default_process_runner()->run({"sh", "-c", "exit 137"});
  EXPECT_EQ(exited.exit_code, 137);
  EXPECT_EQ(exited.signal, 0);
  EXPECT_EQ(signal_text(exited), "");
}

TEST(ProcessRunner, RunUntilStopsTheChildWhenItsErrorSaysSo) {
  // The child says it cannot succeed, then would retry for a long while, leaving a
  // background child of its own holding the pipe.
  const auto stop = [](std::string_view err) { return err.find("give up") != std::string_view::npos; };
  const auto result = default_process_runner()->run_until(
      {"sh", "-c", "echo partial; echo 'WARNING: first' >&2; echo 'then give up' >&2; (sleep 20) & sleep 20; "
                   "echo 'retried for a while' >&2; exit 1"},
      stop);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.signal, 9);
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.stderr_text.find("then give up"), std::string::npos);
  EXPECT_EQ(result.stderr_text.find("retried for a while"), std::string::npos);
  EXPECT_EQ(result.stdout_text, "partial\n");

  // A condition that never holds lets the child finish as `run` would.
  const auto finished = default_process_runner()->run_until({"sh", "-c", "echo done >&2; exit 4"}, stop);
  EXPECT_FALSE(finished.stopped);
  EXPECT_EQ(finished.exit_code, 4);
  EXPECT_EQ(finished.stderr_text, "done\n");
}

TEST(ProcessRunner, WhichWalksThePath) {
  TempDir first;
  TempDir second;
  write_script(second / "kelvora-tool", "exit 0\n");
  files::write_atomic(first / "kelvora-tool", "not executable");  // skipped: no x bit
  std::filesystem::create_directories(first / "kelvora-dir");     // skipped: a folder
  ScopedEnv env;
  env.set("PATH", first.path().string() + ":" + second.path().string());
  auto runner = default_process_runner();
  EXPECT_EQ(runner->which("kelvora-tool"), (second / "kelvora-tool").string());
  EXPECT_EQ(runner->which("kelvora-dir"), std::nullopt);
  EXPECT_EQ(runner->which("kelvora-absent"), std::nullopt);
  EXPECT_EQ(runner->which((second / "kelvora-tool").string()), (second / "kelvora-tool").string());
  // The runner finds programs on the same path.
  EXPECT_EQ(runner->run({"kelvora-tool"}).exit_code, 0);
}

}  // namespace
}  // namespace kelvora::platform
