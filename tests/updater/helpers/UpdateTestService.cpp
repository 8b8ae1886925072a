// A service the update tests install, stop, replace and start again. Built twice, as build 1 and
// build 2 (BUILD_MARK), so a test can tell the new files from the old ones by what runs.
//   <program> --name N --marker-dir D [--hold-stop] [switches of the service host]
// Service mode: CreateService writes D/N.running with "<pid> <build>"; with --hold-stop the stop
// waits until D/N.release exists (a service that will not stop). Application mode writes
// D/N.app and ends.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "servicehost/ProgramStart.h"
#include "servicehost/ServiceHost.h"

using namespace kivo;

namespace fs = std::filesystem;
using namespace kivo::servicehost;

namespace {
void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p.string() + ".tmp") << text;
  fs::rename(p.string() + ".tmp", p);
}
}  // namespace

int main(int argc, char** argv) {
  StartServiceProgram();
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string name;
  fs::path dir;
  bool holdStop = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--name" && i + 1 < args.size()) name = args[++i];
    if (args[i] == "--marker-dir" && i + 1 < args.size()) dir = args[++i];
    if (args[i] == "--hold-stop") holdStop = true;
  }
  TServiceDefinition def;
  def.Name = name;
  def.DisplayName = "Update test service " + name;
  def.Parameters = {"--name", name, "--marker-dir", dir.string()};
  if (holdStop) def.Parameters.push_back("--hold-stop");
  TServiceHostCallbacks cb;
  cb.CreateService = [&] {
    Write(dir / (name + ".running"), std::to_string(getpid()) + " " + BUILD_MARK);
  };
  cb.DestroyService = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (holdStop && !fs::exists(dir / (name + ".release")) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  cb.RunApplication = [&] {
    Write(dir / (name + ".app"), BUILD_MARK);
    return 0;
  };
  TServiceHost host(def, cb);
  return host.Run(args);
}
