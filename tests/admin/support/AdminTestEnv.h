#pragma once
// A private service manager state folder for each test: the local back end under a temporary
// folder, seen by this process and (through the environment) by every program it starts. The
// registry stand-in (where old settings are taken over from) lies in the same folder.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/uKIVOServicesLib.h"

namespace kivo {

namespace admintest {

class TLocalServicesEnv {
 public:
  TLocalServicesEnv() {
    std::filesystem::create_directories(dir_ / "services");
    std::filesystem::create_directories(dir_ / "registry");
    setenv("CVFAX_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    setenv("CVFAX_SERVICE_MANAGER", "local", 1);
    setenv("CVFAX_SERVICE_DIR", (dir_ / "services").c_str(), 1);
    foundation::KIVOServicesLib::SetServiceManager(nullptr);
  }
  ~TLocalServicesEnv() {
    foundation::KIVOServicesLib::SetServiceManager(nullptr);
    unsetenv("CVFAX_SERVICE_MANAGER");
    unsetenv("CVFAX_SERVICE_DIR");
    unsetenv("CVFAX_REGISTRY_DIR");
  }
  std::filesystem::path StateDir() const { return dir_ / "services"; }
  std::filesystem::path RegistryDir() const { return dir_ / "registry"; }

 private:
  testsupport::TempDir dir_;
};

}  // namespace admintest

}  // namespace kivo
