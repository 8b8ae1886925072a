#pragma once
// A private service manager state folder for each test: the local back end under a temporary
// folder, seen by this process and (through the environment) by every program it starts.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/uKIVOServicesLib.h"

namespace admintest {

class TLocalServicesEnv {
 public:
  TLocalServicesEnv() {
    std::filesystem::create_directories(dir_ / "services");
    setenv("CVFAX_SERVICE_MANAGER", "local", 1);
    setenv("CVFAX_SERVICE_DIR", (dir_ / "services").c_str(), 1);
    KIVOServicesLib::SetServiceManager(nullptr);
  }
  ~TLocalServicesEnv() {
    KIVOServicesLib::SetServiceManager(nullptr);
    unsetenv("CVFAX_SERVICE_MANAGER");
    unsetenv("CVFAX_SERVICE_DIR");
  }
  std::filesystem::path StateDir() const { return dir_ / "services"; }

 private:
  testsupport::TempDir dir_;
};

}  // namespace admintest
