#pragma once
// The service object of a running service program: what a control request reaches, whether it
// comes from the service manager (SIGTERM, a stop) or from the program itself.
#include <cstdint>
#include <string>

namespace kivo::platform {

class TService {
 public:
  virtual ~TService() = default;
  virtual std::string Name() const = 0;
  // Handles a control code exactly as if the service manager had sent it (1: stop). May be
  // called from any thread; returns without waiting for the handling to finish.
  virtual void Control(std::uint32_t code) = 0;
};

}  // namespace kivo::platform
