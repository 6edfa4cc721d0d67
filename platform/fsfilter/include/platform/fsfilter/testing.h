// Test support for code on the on-access filter: a tmpfs of the test's own
// (mounted in a mount namespace private to the test process, so nothing else
// on the machine is intercepted and the mount goes with the process), and
// accesses made from child processes (this process's own are never
// intercepted).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::fsfilter::testing {

// Why permission events cannot be tested here (not root, no fanotify, no
// mount namespace), or empty when they can.
std::string WhyNoInterception();

// A fresh tmpfs below `parent` ("<parent>/mnt-XXXXXX"), unmounted when the
// object goes. mounted() is false (and why() says why) when it could not be
// mounted.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& parent);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// Each runs in a child process and answers 0 or the errno of the failure;
// `as`: the child takes that user (and group) first, when not root (99 when
// it cannot).
int OpenInChild(const std::string& path, uid_t as = 0);  // open for reading and read one byte
int WriteInChild(const std::string& path, const std::string& content, uid_t as = 0);  // create or replace the content
int ExecInChild(const std::string& path, const std::vector<std::string>& args = {});  // run it and wait; 0 when it ran and exited 0

// Writes `content` to `path` from this process (never intercepted).
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);

}  // namespace platform::fsfilter::testing
