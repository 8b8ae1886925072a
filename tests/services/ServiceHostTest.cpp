#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "platform/LocalServiceManager.h"
#include "platform/ServiceControlChannel.h"
#include "platform/SystemCall.h"
#include "servicehost/ServiceHost.h"

using namespace kivo;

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

namespace {

// The local manager's answer for the registration, after which this process can open exactly
// `spare` more descriptors: the service host's next steps meet a full descriptor table.
class TScarceDescriptorsManager final : public kp::IServiceManager {
 public:
  TScarceDescriptorsManager(std::shared_ptr<kp::IServiceManager> real, int spare)
      : real_(std::move(real)), spare_(spare) {}
  std::vector<kp::TServiceEntry> List(kp::TServiceListFilter f) override { return real_->List(f); }
  std::optional<kp::TServiceStatus> Query(const std::string& n) override { return real_->Query(n); }
  std::optional<kp::TServiceRegistration> Registration(const std::string& n) override {
    auto r = real_->Registration(n);
    const int lowest = ::dup(0);
    ::close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest + spare_), static_cast<rlim_t>(lowest + spare_)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return r;
  }
  void Install(const kp::TServiceRegistration& r) override { real_->Install(r); }
  void Uninstall(const std::string& n) override { real_->Uninstall(n); }
  kp::TServiceRequestResult Start(const std::string& n) override { return real_->Start(n); }
  kp::TServiceRequestResult Stop(const std::string& n) override { return real_->Stop(n); }
  std::string BackEndName() const override { return "local"; }

 private:
  std::shared_ptr<kp::IServiceManager> real_;
  int spare_;
};

}  // namespace

// A stop signal watcher without its descriptors could never be told to end, and the host's
// stop would wait for it for ever: the service does not start, and says which call failed. The
// host is started with ever more descriptors to spare, so each of the watcher's calls is the
// first to find the table full once; none of the runs may hang.
TEST_F(ServiceHostTest, AStopWatcherWithoutItsDescriptorsFailsTheStartInsteadOfHanging) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's runtime changes what a lowered descriptor limit allows";
#endif
  TServiceHost installer(def_, cb_, manager_);
  ASSERT_EQ(installer.Run({"/install", "/silent"}), 0);
  enum : int { kSignalfd = 0, kEventfd = 1, kStarted = 2, kOtherError = 3, kUnexpected = 4 };
  std::set<int> seen;
  for (int spare = 0; spare < 16 && !seen.count(kStarted); ++spare) {
    const int code = testsupport::RunInChild([&, spare] {
      setenv(kp::kLocalServiceControlVar, (dir_ / "state").c_str(), 1);
      setenv(kp::kLocalServiceNameVar, "Host_Test", 1);
      TServiceHost* self = nullptr;
      auto callbacks = cb_;
      callbacks.CreateService = [&] {
        self->Queue([&] { self->Control(kp::kServiceControlStop); });
      };
      TServiceHost host(def_, callbacks,
                        std::make_shared<TScarceDescriptorsManager>(manager_, spare));
      self = &host;
      try {
        host.Run({});
        return static_cast<int>(kStarted);
      } catch (const kp::ESystemCallFailed& e) {
        if (e.Errno() == EMFILE && e.Call() == "signalfd") return static_cast<int>(kSignalfd);
        if (e.Errno() == EMFILE && e.Call() == "eventfd") return static_cast<int>(kEventfd);
        return static_cast<int>(kOtherError);  // a later step that found the table full
      } catch (const std::exception&) {
        return static_cast<int>(kOtherError);
      }
    });
    ASSERT_NE(code, -1) << "the host hung with " << spare << " descriptors to spare";
    ASSERT_LT(code, kUnexpected) << spare << " descriptors to spare";
    seen.insert(code);
  }
  EXPECT_TRUE(seen.count(kSignalfd));
  EXPECT_TRUE(seen.count(kEventfd));
  EXPECT_TRUE(seen.count(kStarted));
}
