// A stand-in for the fax client's two service programs in the administration program's tests.
// It registers under its own file name (copies named CVFaxClient and CVFaxClientUpd act as those
// two services), with "_<instance>" appended for "/SERVICENAME <instance>". A file
// "<file name>.mode" beside it changes what it does when run:
//   hang        never ends (killed by the caller's time limit)
//   noregister  ends with exit code 0 without registering or removing anything
//   exit3       ends with exit code 3 without doing anything
// As a service, its start writes the program folder's SETTINGS.XML (or "<none>") into
// "<file name>.seen" beside it: what the service saw when it started.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/uKIVOLib.h"
#include "servicehost/ServiceHost.h"

using namespace kivo;

namespace fs = std::filesystem;
using namespace kivo::servicehost;
using namespace kivo::foundation;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAtomic(const fs::path& p, const std::string& text) {
  std::ofstream(p.string() + ".tmp", std::ios::binary) << text;
  fs::rename(p.string() + ".tmp", p);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path dir = self.parent_path();
  const std::string file = self.filename().string();
  std::string mode;
  if (fs::exists(dir / (file + ".mode"))) mode = ReadAll(dir / (file + ".mode"));
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();
  if (mode == "hang")
    for (;;) pause();
  if (mode == "exit3") return 3;
  const TServiceHostSwitches switches = ParseServiceHostSwitches(args);
  if (mode == "noregister" && (switches.Install || switches.Uninstall)) return 0;

  TServiceDefinition def;
  def.Name = switches.ServiceName ? file + "_" + *switches.ServiceName : file;
  def.DisplayName = "Stand-in " + def.Name;
  if (switches.ServiceName) def.Parameters = {"/SERVICENAME", *switches.ServiceName};
  TServiceHostCallbacks cb;
  cb.CreateService = [&] {
    const fs::path settings = fs::path(KIVOLib::AppDirectory()) / "SETTINGS.XML";
    WriteAtomic(dir / (file + ".seen"), fs::exists(settings) ? ReadAll(settings) : "<none>");
  };
  cb.RunApplication = [] { return 0; };
  TServiceHost host(def, cb);
  return host.Run(args);
}
