// The process's own identity, apart from the one a thread acts with.
//
// Linux keeps credentials per thread. A thread that acts for a caller
// (platform::security's ActAsOnThisThread, CredentialScope) changes its
// effective or file-system ids and its supplementary groups; its real and
// saved ids stay the process's, and only a change of the whole process
// (TakeAccount) moves those. So on such a thread geteuid() answers the
// caller's uid, and a child it forks or spawns would start as the caller.
//
// Two rules follow, and this file serves both:
// - A check that trusts "this process's own account" (a peer that may call,
//   a server it may connect to, the owner of a file or folder it relies on)
//   asks ProcessUid(), never geteuid().
// - Whatever the process starts (platform::process::Spawn, the crash hook's
//   helper, a detached service) takes the process's identity in the child
//   before it runs anything (TakeProcessIdentity), whatever thread started it.
//
//   if (peer.uid == 0 || peer.uid == platform::identity::ProcessUid()) admit();
//   // in a child, between fork and exec:
//   if (platform::identity::TakeProcessIdentity() != 0) _exit(127);
#pragma once

#include <cstdint>
#include <vector>

namespace platform::identity {

// The process's user and group: the saved ids, which every thread holds
// alike whatever it acts as. Async-signal-safe.
std::uint32_t ProcessUid() noexcept;
std::uint32_t ProcessGid() noexcept;

// The process's supplementary groups: those recorded when the program was
// loaded, before any thread could act for anyone, and again at each change
// of the whole process (RecordProcessGroups). In the kernel's order
// (ascending).
std::vector<std::uint32_t> ProcessGroups();

// Records the calling thread's groups as the process's. Called once at load
// and by whatever changes the groups of every thread (TakeAccount), from a
// thread that holds them.
void RecordProcessGroups() noexcept;

// True when the calling thread's real, effective, saved and file-system ids
// and its groups are the process's own.
bool ThreadActsAsProcess();

// Gives the calling thread the process's own identity for good: real,
// effective, saved and file-system user and group, and the recorded groups
// (a thread without the right to set groups keeps its own when they are
// those). Raw system calls only, async-signal-safe: meant for a new child
// (between fork or clone and exec), whose memory is its own, as it uses a
// scratch buffer of the process. 0, or the errno value of the step that
// failed (EPERM: the thread may not take it back; EAGAIN: the record was
// being written when the child was made).
int TakeProcessIdentity() noexcept;

}  // namespace platform::identity
