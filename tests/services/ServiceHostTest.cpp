#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "platform/LocalServiceManager.h"
#include "platform/ServiceControlChannel.h"
#include "servicehost/ServiceHost.h"

namespace kp = kivo::platform;
using namespace kivo::servicehost;
using testsupport::TempDir;

namespace {

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<kp::TLocalServiceManager>(dir_ / "state");
    cb_.ShowMessage = [this](const std::string& caption, const std::string& text) {
      shown_.push_back(caption + "|" + text);
    };
    def_.Name = "Host Test";  // registered as "Host_Test"
    def_.DisplayName = "Host test service";
    def_.Parameters = {"/servicename", "Branch two"};
    def_.Dependencies = {"Fax"};
    def_.StartType = kp::TServiceStartType::Automatic;
  }

  TempDir dir_;
  std::shared_ptr<kp::TLocalServiceManager> manager_;
  TServiceDefinition def_;
  TServiceHostCallbacks cb_;
  std::vector<std::string> shown_;
};

}  // namespace

TEST_F(ServiceHostTest, InstallsAndRemovesWithTheRegistrationValuesAndExitCode0) {
  TServiceHost host(def_, cb_, manager_);
  EXPECT_EQ(host.Run({"/install", "/silent"}), 0);
  const auto reg = manager_->Registration("host_test");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Name, "Host_Test");
  EXPECT_EQ(reg->DisplayName, "Host test service");
  EXPECT_EQ(reg->Arguments, def_.Parameters);
  EXPECT_EQ(reg->Dependencies, def_.Dependencies);
  EXPECT_EQ(reg->StartType, kp::TServiceStartType::Automatic);
  EXPECT_TRUE(shown_.empty());

  // A failure is shown with the service name, and the exit code stays 0.
  TServiceHost again(def_, cb_, manager_);
  EXPECT_EQ(again.Run({"-INSTALL"}), 0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], "Error|Host_Test: The specified service already exists.");

  TServiceHost remove(def_, cb_, manager_);
  EXPECT_EQ(remove.Run({"/uninstall"}), 0);
  EXPECT_EQ(shown_.back(), "Information|Service uninstalled successfully");
  EXPECT_FALSE(manager_->IsRegistered("Host_Test"));
}

TEST_F(ServiceHostTest, RunsHandedOverCallsOnTheMainThreadInOrder) {
  TServiceHost host(def_, cb_, manager_);
  const auto mainThread = std::this_thread::get_id();
  std::vector<std::string> ran;
  bool allOnMain = true;
  auto note = [&](std::string what) {
    return [&, what] {
      ran.push_back(what);
      allOnMain &= std::this_thread::get_id() == mainThread;
    };
  };
  host.QueueAfter(std::chrono::milliseconds(30), [&] {
    note("later")();
    host.Terminate();
    host.Queue(note("too late"));  // the loop is ending: dropped
  });
  std::thread other([&] {
    host.Queue(note("first"));
    host.Queue([&] { throw std::runtime_error("a call failed"); });
    host.Queue(note("second"));
  });
  other.join();
  std::string failure;
  cb_.OnException = [&](const std::exception& e) { failure = e.what(); };
  TServiceHost withHook(def_, cb_, manager_);
  // Not registered: application mode; without RunApplication the host's loop runs.
  EXPECT_EQ(host.Run({}), 0);
  EXPECT_EQ(host.Mode(), TServiceHostMode::Application);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "later"}));
  EXPECT_TRUE(allOnMain);

  withHook.Queue([] { throw std::runtime_error("reported"); });
  withHook.Queue([&] { withHook.Terminate(); });
  EXPECT_EQ(withHook.Run({"/standalone"}), 0);
  EXPECT_EQ(failure, "reported");
}

TEST_F(ServiceHostTest, AFailedStartUpIsReportedAndTheServiceStillRunsUntilStopped) {
  TServiceHost installer(def_, cb_, manager_);
  ASSERT_EQ(installer.Run({"/install", "/silent"}), 0);
  // As the local manager would start it.
  setenv(kp::kLocalServiceControlVar, (dir_ / "state").c_str(), 1);
  setenv(kp::kLocalServiceNameVar, "Host_Test", 1);

  std::string failure;
  std::uint32_t stateWhileRunning = 0;
  bool destroyed = false;
  TServiceHost* self = nullptr;
  cb_.OnException = [&](const std::exception& e) { failure = e.what(); };
  cb_.CreateService = [&] {
    self->Queue([&] {
      stateWhileRunning =
          kp::ReadLocalServiceStatus(dir_ / "state", "Host_Test")->Status.CurrentState;
      self->Control(kp::kServiceControlStop);
    });
    throw std::runtime_error("No channel selected!");
  };
  cb_.DestroyService = [&] { destroyed = true; };
  TServiceHost host(def_, cb_, manager_);
  self = &host;
  EXPECT_EQ(host.Run({}), 0);
  EXPECT_TRUE(host.IsService());
  EXPECT_EQ(failure, "No channel selected!");
  EXPECT_EQ(stateWhileRunning, static_cast<std::uint32_t>(kp::TServiceState::Running));
  EXPECT_TRUE(destroyed);
  const auto last = kp::ReadLocalServiceStatus(dir_ / "state", "Host_Test");
  EXPECT_EQ(last->Status.State(), kp::TServiceState::Stopped);
  EXPECT_EQ(last->Status.Win32ExitCode, 0u);
  // The channel was taken out of the environment: programs started from here do not inherit it.
  EXPECT_EQ(std::getenv(kp::kLocalServiceControlVar), nullptr);
  EXPECT_EQ(std::getenv(kp::kLocalServiceNameVar), nullptr);
}
