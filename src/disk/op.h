// The system operations of package disk, one seam for all of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::disk {

class Op {
 public:
  virtual ~Op() = default;
  // Creates a file system of fsType on device; options come before the device.
  virtual base::Error Format(const std::string& device, const std::string& fsType,
                             const std::vector<std::string>& options) = 0;
  // mount(2).
  virtual base::Error Mount(const std::string& source, const std::string& target,
                            const std::string& fsType, unsigned long flags,
                            const std::string& data) = 0;
  // umount2(2).
  virtual base::Error Unmount(const std::string& target, int flags) = 0;
};

// Production implementation: runs "/sbin/mkfs.<fsType>" (by path, no shell,
// stdin/stdout on /dev/null, stderr captured); mount(2); umount2(2).
class defaultOpImpl : public Op {
 public:
  base::Error Format(const std::string& device, const std::string& fsType,
                     const std::vector<std::string>& options) override;
  base::Error Mount(const std::string& source, const std::string& target,
                    const std::string& fsType, unsigned long flags,
                    const std::string& data) override;
  base::Error Unmount(const std::string& target, int flags) override;
};

}  // namespace korvane::disk
