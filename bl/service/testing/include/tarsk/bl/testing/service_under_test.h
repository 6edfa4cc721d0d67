// The real main service for a test: norvasrv started on temporary folders
// with the programs it needs staged beside it in one folder, as installed
// (the service starts its workers from its own folder, and a worker finds
// its components beside itself). This process talks to it as every client
// does: through the control interface in the service's run folder.
//
//   ServiceUnderTest service(root);                // folders under root
//   ASSERT_TRUE(service.Prepare());                // bin, etc, run
//   for (auto p : {NORVASRV, NORVAWP}) ASSERT_TRUE(service.Stage(p));
//   ASSERT_TRUE(service.Start());                  // its start complete
//   service.Proxy().GetTasksInfo(...);
//   service.Stop();                                // SIGTERM, then SIGKILL
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/types.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/reporting/task_report.h"

namespace platform::testing {

class ServiceUnderTest {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;

  // The service's folders under `root`: data, etc (configuration), run
  // (or `run`, which may lie deeper under the root: a checkout's
  // var/run/norva), bin (the staged programs); its output goes to
  // output.log there.
  explicit ServiceUnderTest(const std::filesystem::path& root, std::optional<std::filesystem::path> run = {});
  // The longest path of a checkout that ./run.sh runs from (its sockets go
  // in <checkout>/var/run/norva, and a socket's path has 107 bytes).
  static constexpr std::size_t kLongestCheckout = 70;
  // The run folder ./run.sh gives a checkout at a path of `checkout_bytes`
  // bytes made under `root`: <checkout>/var/run/norva.
  static std::filesystem::path RunFolderOfACheckout(const std::filesystem::path& root,
                                                    std::size_t checkout_bytes = kLongestCheckout);
  // Stops a service still running and drops NORVA_RPC_DIR again.
  ~ServiceUnderTest();
  ServiceUnderTest(const ServiceUnderTest&) = delete;
  ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& config() const { return config_; }
  const std::filesystem::path& run() const { return run_; }
  const std::filesystem::path& bin() const { return bin_; }

  // Makes the configuration and bin folders and a fresh run folder (0755,
  // as are the folders between it and the root, so that workers of other
  // accounts reach its sockets), and points this
  // process's clients at that run folder (NORVA_RPC_DIR).
  ::testing::AssertionResult Prepare();
  // Puts `program` into the bin folder: a hard link, or a copy where the
  // build is on another file system.
  ::testing::AssertionResult Stage(const std::filesystem::path& program);
  // Names `group` as the product's administrators group (the service makes
  // one when none is named).
  ::testing::AssertionResult SetAdministratorsGroup(const std::wstring& group);
  // Traces the service, and every program that reads its configuration,
  // into `folder` at the detail level; the service keeps this trace
  // configuration (as under a remote administration agent).
  ::testing::AssertionResult TraceInto(const std::filesystem::path& folder);

  // The environment of the service (and of clients started beside it): its
  // data, configuration, run and autostart folders; components looked for
  // beside the worker; no systemd notification. Tests add to it or change
  // it before Start.
  Environment& environment() { return environment_; }
  const Environment& environment() const { return environment_; }

  // Starts the service (a status left by a killed one removed first) with
  // its output into `output_name` under the root, and waits until it reports
  // that it runs and its start is complete (the tasks that outlived an
  // earlier run taken over by then). The wait ends as soon as it does; the
  // deadline is for a first start (bases installed, stores and keys made) on
  // two processors that busy loops at a higher priority share, which took
  // over a minute.
  ::testing::AssertionResult Start(const std::string& output_name = "output.log",
                                   std::chrono::seconds deadline = std::chrono::seconds(180));
  // Stops a running service with SIGTERM; one that has not ended within a
  // minute fails the test and is killed. The controller proxy goes first.
  // Whether it ended in time; `status` receives how it ended.
  bool Stop(platform::process::ExitStatus* status = nullptr);
  // Kills the service (SIGKILL) as a crash would; whether it ended.
  bool Kill();

  platform::process::Process& process() { return service_; }
  const std::filesystem::path& output_file() const { return output_; }
  // Where the workers trace (shown by Output); none by default.
  void set_logs(const std::filesystem::path& folder) { logs_ = folder; }
  // The service's output and, when set, every file its workers traced.
  std::string Output() const;

  // What a program run beside the service gave: its exit code (-1 when it
  // did not exit) and its output.
  struct Outcome {
    int code = -1;
    std::string out, err;
  };
  // Runs argv[0] with the service's environment and no input, its output
  // into files under the root, and waits for it (three minutes at most).
  Outcome RunBeside(const std::vector<std::string>& argv);

  // This process as a controller of the service, made when first asked.
  Tarsk::BLProxyForController& Proxy();
  void DropProxy() { proxy_.reset(); }

 private:
  std::filesystem::path root_, data_, config_, run_, bin_, output_, logs_;
  Environment environment_;
  platform::process::Process service_;
  std::unique_ptr<Tarsk::BLProxyForController> proxy_;
};

// Every file's text in `folder`, one after the other; "" when the
// folder is missing.
std::string ReadFolder(const std::filesystem::path& folder);

// Notification settings (the stored form SetAppSettings takes) that mail
// each event of `eventType` to the SMTP server on 127.0.0.1:`port`, subject
// "%EVENT_TYPE%: %VIRUS_NAME%", text "%VIRUS_NAME% found in %OBJECT% on
// %FROM_COMPUTER%".
std::vector<std::uint8_t> MailEventsTo(std::uint16_t port, std::int32_t eventType);

// The rows of the task report in the service's data folder.
std::vector<Tarsk::Rpt::TaskRecord> TaskRows(const std::filesystem::path& data);
// The detail rows of the run `rtid` from its file in the data folder's
// reports; none when the run has no detail file.
std::vector<Tarsk::Rpt::TaskDetailRecord> DetailRows(const std::filesystem::path& data, const platform::Uuid& rtid);

}  // namespace platform::testing
