#pragma once
// How far each cloud's discovery has come: VMs found and VMs whose history is read. The
// adapters count; whoever shows it (the scan's status line on a terminal) listens. Nothing
// listens by default, so pipes and logs never see it.

#include <cstddef>
#include <functional>
#include <string>

namespace kelvora::progress {

struct Count {
  std::string cloud;  ///< "AWS", "Azure", "GCP"
  std::string unit;   ///< "instances", "VMs"
  std::size_t found = 0;
  std::size_t read = 0;
};

/// Called after every change, from whichever thread counted it (never two at once).
using Listener = std::function<void(const Count& count)>;

/// Installs `listener` for the process and returns the previous one (empty: nobody listens).
Listener set_listener(Listener listener);

/// "AWS: 1,820/4,000 instances".
std::string text(const Count& count);

/// One cloud's count during one discovery. Safe from any thread.
class Tally {
 public:
  Tally(std::string cloud, std::string unit);
  void add_found(std::size_t vms);
  void add_read(std::size_t vms);

 private:
  Count count_;
};

}  // namespace kelvora::progress
