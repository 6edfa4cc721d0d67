// The ELF core writer.
//
// File layout (little-endian, 64-bit):
//   Elf64_Ehdr                    e_type ET_CORE, e_machine of this build
//   Elf64_Phdr[1 + mappings]      PT_NOTE first, then one PT_LOAD per mapping in address order
//   notes                         per thread: NT_PRSTATUS and NT_FPREGSET; after the first
//                                 thread's NT_PRSTATUS: NT_PRPSINFO, NT_SIGINFO (crash only),
//                                 NT_AUXV, NT_FILE
//   memory                        page-aligned; each PT_LOAD's p_filesz bytes, or none
// A PT_LOAD whose p_filesz is below p_memsz holds only its first part (zero for
// memory left out); readers take the rest from the mapped file or as zeros.
// All-zero pages are not written, so the file has holes there.
#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/dump.h"
#include "platform/fd.h"
#include "platform/identity.h"
#include "platform/io.h"

namespace platform::dump {

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "no ELF machine number for this architecture"
#endif

constexpr std::size_t kChunk = 1 << 20;

void SetError(std::string* error, const std::string& text) {
  if (error && error->empty()) *error = text;
}

Status Fail(std::string* error, Status status, const std::string& text) {
  SetError(error, text);
  return status;
}

Status FailErrno(std::string* error, int err, const std::string& text) {
  return Fail(error, StatusFromErrno(err), text + ": " + std::strerror(err));
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  std::string perms;
  std::string path;
  bool dont_dump = false;
  bool has_anonymous = false;  // pages of a file mapping that were written (copies of their own)
  std::uint64_t dump_size = 0;  // bytes of the mapping that go into the file
  std::uint64_t file_offset = 0;

  bool readable() const { return perms.size() > 0 && perms[0] == 'r'; }
  bool writable() const { return perms.size() > 1 && perms[1] == 'w'; }
  bool executable() const { return perms.size() > 2 && perms[2] == 'x'; }
  bool shared() const { return perms.size() > 3 && perms[3] == 's'; }
};

// /proc/<pid>/smaps: a header line per mapping, then "Key: value" lines, among
// them "Anonymous:" (written private pages, kB) and "VmFlags:" ("dd": do not dump).
bool ReadMappings(std::int32_t pid, std::vector<Mapping>& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    const auto dash = first.find('-');
    if (dash != std::string::npos && first.back() != ':') {
      Mapping m;
      std::string device, inode;
      try {
        m.start = std::stoull(first.substr(0, dash), nullptr, 16);
        m.end = std::stoull(first.substr(dash + 1), nullptr, 16);
        std::string offset;
        fields >> m.perms >> offset >> device >> inode;
        m.offset = std::stoull(offset, nullptr, 16);
      } catch (const std::exception&) {
        return false;
      }
      std::getline(fields >> std::ws, m.path);
      out.push_back(std::move(m));
    } else if (first == "Anonymous:" && !out.empty()) {
      std::uint64_t kb = 0;
      fields >> kb;
      out.back().has_anonymous = kb > 0;
    } else if (first == "VmFlags:" && !out.empty()) {
      std::string flag;
      while (fields >> flag) {
        if (flag == "dd") out.back().dont_dump = true;
      }
    }
  }
  return true;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// How much of a mapping goes into the file, as the kernel's default filter
// decides: anonymous memory (private or shared) and private file mappings that
// were written (data, relocated tables) in full; of other file mappings the
// first page of an image, so that readers can identify the file.
std::uint64_t DumpSize(const Mapping& m, std::uint64_t page) {
  if (!m.readable() || m.dont_dump) return 0;
  if (m.path == "[vvar]" || m.path == "[vsyscall]" || StartsWith(m.path, "[vvar")) return 0;
  const bool anonymous_shared = StartsWith(m.path, "/dev/zero") || StartsWith(m.path, "/SYSV") ||
                                StartsWith(m.path, "/memfd:");
  if (m.path.empty() || m.path[0] != '/' || anonymous_shared) return m.end - m.start;
  if (StartsWith(m.path, "/dev/")) return 0;  // device memory: reading it may have effects
  if (!m.shared() && (m.writable() || m.has_anonymous)) return m.end - m.start;
  return m.offset == 0 ? std::min<std::uint64_t>(page, m.end - m.start) : 0;
}

struct ProcessInfo {
  char state = 'R';
  std::int32_t ppid = 0, pgrp = 0, sid = 0;
  long nice = 0;
  unsigned long flags = 0;
  std::uint32_t uid = 0, gid = 0;
  std::string comm;
  std::string args;
};

ProcessInfo ReadProcessInfo(std::int32_t pid) {
  ProcessInfo info;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = ReadWhole(base + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    info.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string skip;
    rest >> info.state >> info.ppid >> info.pgrp >> info.sid;
    // tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime priority nice
    rest >> skip >> skip >> info.flags;
    for (int i = 0; i < 9; ++i) rest >> skip;
    rest >> info.nice;
  }
  std::istringstream status(ReadWhole(base + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:") fields >> info.uid;
    if (key == "Gid:") fields >> info.gid;
  }
  info.args = ReadWhole(base + "/cmdline");
  std::replace(info.args.begin(), info.args.end(), '\0', ' ');
  while (!info.args.empty() && info.args.back() == ' ') info.args.pop_back();
  return info;
}

std::vector<std::int32_t> ListThreads(std::int32_t pid) {
  std::vector<std::int32_t> tids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    try {
      tids.push_back(std::stoi(entry.path().filename().string()));
    } catch (const std::exception&) {
    }
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// The threads of a process, stopped under ptrace for the life of this object.
class StoppedProcess {
 public:
  explicit StoppedProcess(std::int32_t pid) : pid_(pid) {}
  ~StoppedProcess() {
    for (const auto& t : threads_) ::ptrace(PTRACE_DETACH, t.tid, nullptr, reinterpret_cast<void*>(t.pending));
  }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

  // Seizes and stops every thread, again until no new thread shows up.
  Status Stop(std::string* error) {
    std::set<std::int32_t> seen;
    for (int round = 0; round < 100; ++round) {
      bool added = false;
      for (const std::int32_t tid : ListThreads(pid_)) {
        if (!seen.insert(tid).second) continue;
        added = true;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
          if (errno == ESRCH) continue;  // ended meanwhile
          return FailErrno(error, errno, "cannot trace thread " + std::to_string(tid) + " of process " +
                                             std::to_string(pid_));
        }
        Thread thread{tid, 0};
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || !WaitForStop(thread)) {
          ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
          continue;
        }
        threads_.push_back(thread);
      }
      if (!added) break;
    }
    if (threads_.empty()) return Fail(error, status::kNotFound, "process " + std::to_string(pid_) + " has no thread");
    return status::kSuccess;
  }

  std::vector<std::int32_t> Tids() const {
    std::vector<std::int32_t> tids;
    for (const auto& t : threads_) tids.push_back(t.tid);
    return tids;
  }

 private:
  struct Thread {
    std::int32_t tid;
    long pending;  // a signal that arrived instead of the interrupt, delivered on detach
  };

  static bool WaitForStop(Thread& thread) {
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(thread.tid, &st, __WALL);
      if (r < 0 && errno == EINTR) continue;
      if (r != thread.tid || !WIFSTOPPED(st)) return false;  // the thread ended
      const int event = st >> 16;
      if (event == PTRACE_EVENT_STOP) return true;
      if (event == 0) {
        // A signal-delivery stop came first: keep the signal for the detach.
        thread.pending = WSTOPSIG(st);
        return true;
      }
      ::ptrace(PTRACE_CONT, thread.tid, nullptr, nullptr);
    }
  }

  std::int32_t pid_;
  std::vector<Thread> threads_;
};

struct ThreadRegisters {
  std::int32_t tid = 0;
  elf_gregset_t general{};
  elf_fpregset_t floating{};
  bool floating_valid = false;
};

bool ReadRegisters(ThreadRegisters& r) {
  iovec io{&r.general, sizeof r.general};
  if (::ptrace(PTRACE_GETREGSET, r.tid, reinterpret_cast<void*>(NT_PRSTATUS), &io) != 0) return false;
  iovec fio{&r.floating, sizeof r.floating};
  r.floating_valid = ::ptrace(PTRACE_GETREGSET, r.tid, reinterpret_cast<void*>(NT_PRFPREG), &fio) == 0;
  return true;
}

void AddNote(std::string& notes, const char* name, std::uint32_t type, const void* desc, std::size_t size) {
  Elf64_Nhdr header{};
  header.n_namesz = static_cast<Elf64_Word>(std::strlen(name) + 1);
  header.n_descsz = static_cast<Elf64_Word>(size);
  header.n_type = type;
  notes.append(reinterpret_cast<const char*>(&header), sizeof header);
  notes.append(name, header.n_namesz);
  notes.append((4 - header.n_namesz % 4) % 4, '\0');
  notes.append(static_cast<const char*>(desc), size);
  notes.append((4 - size % 4) % 4, '\0');
}

// NT_FILE: count, page size, {start, end, offset in pages} per file mapping,
// then the file names, each ending with a null.
std::string FileNote(const std::vector<Mapping>& maps, std::uint64_t page) {
  std::vector<std::uint64_t> words;
  std::string names;
  std::uint64_t count = 0;
  for (const auto& m : maps) {
    if (m.path.empty() || m.path[0] != '/') continue;
    ++count;
    words.insert(words.end(), {m.start, m.end, m.offset / page});
    names += m.path;
    names += '\0';
  }
  std::string desc;
  const std::uint64_t head[2] = {count, page};
  desc.append(reinterpret_cast<const char*>(head), sizeof head);
  desc.append(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint64_t));
  desc += names;
  return desc;
}

bool IsZero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

Status WriteAt(int fd, const void* data, std::size_t size, off_t offset, std::string* error) {
  if (io::WriteAllAt(fd, data, size, offset)) return status::kSuccess;
  return FailErrno(error, errno, "cannot write the dump");
}

// Writes the pages of `data` that are not all zero at `offset` of the file.
Status WritePages(int fd, const char* data, std::size_t size, std::uint64_t offset, std::uint64_t page,
                  std::string* error) {
  for (std::size_t at = 0; at < size; at += page) {
    const std::size_t n = std::min<std::size_t>(page, size - at);
    if (IsZero(data + at, n)) continue;
    if (const Status s = WriteAt(fd, data + at, n, static_cast<off_t>(offset + at), error)) return s;
  }
  return status::kSuccess;
}

// Copies the dumped part of one mapping. A range that cannot be read as a
// whole is read page by page; pages that cannot be read stay holes.
Status CopyMemory(int mem, int fd, const Mapping& m, std::uint64_t page, std::vector<char>& buffer,
                  std::string* error) {
  for (std::uint64_t done = 0; done < m.dump_size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, m.dump_size - done));
    const ssize_t got = ::pread(mem, buffer.data(), want, static_cast<off_t>(m.start + done));
    if (got > 0) {
      if (const Status s = WritePages(fd, buffer.data(), static_cast<std::size_t>(got), m.file_offset + done, page,
                                      error)) {
        return s;
      }
      done += static_cast<std::uint64_t>(got);
      continue;
    }
    for (std::size_t at = 0; at < want; at += page) {
      const std::size_t n = std::min<std::size_t>(page, want - at);
      if (::pread(mem, buffer.data(), n, static_cast<off_t>(m.start + done + at)) != static_cast<ssize_t>(n)) continue;
      if (const Status s = WritePages(fd, buffer.data(), n, m.file_offset + done + at, page, error)) return s;
    }
    done += want;
  }
  return status::kSuccess;
}

}  // namespace

Status WriteCore(std::int32_t pid, int fd, const CrashFacts* crash, std::string* error) {
  if (pid <= 0 || pid == ::getpid()) return Fail(error, status::kInvalidParameter, "no process to dump");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(error, status::kInvalidParameter, "the dump must go into a regular file");
  }
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

  StoppedProcess stopped(pid);
  if (const Status s = stopped.Stop(error)) return s;

  std::vector<Mapping> maps;
  if (!ReadMappings(pid, maps)) {
    return FailErrno(error, errno ? errno : EIO, "cannot read the mappings of process " + std::to_string(pid));
  }
  const ProcessInfo info = ReadProcessInfo(pid);

  std::vector<ThreadRegisters> threads;
  std::vector<std::int32_t> tids = stopped.Tids();
  if (crash) {
    const auto it = std::find(tids.begin(), tids.end(), crash->tid);
    if (it != tids.end()) std::rotate(tids.begin(), it, it + 1);
  }
  for (const std::int32_t tid : tids) {
    ThreadRegisters r;
    r.tid = tid;
    if (ReadRegisters(r)) threads.push_back(r);
  }
  if (threads.empty()) return Fail(error, status::kAccessDenied, "cannot read the registers of any thread");

  // Notes.
  std::string notes;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const ThreadRegisters& r = threads[i];
    elf_prstatus prstatus{};
    if (crash) {
      // As the kernel writes it: every thread carries the signal that ended the process.
      prstatus.pr_info.si_signo = crash->signal;
      if (r.tid == crash->tid) prstatus.pr_info.si_code = crash->code;
      prstatus.pr_cursig = static_cast<short>(crash->signal);
    }
    prstatus.pr_pid = r.tid;
    prstatus.pr_ppid = info.ppid;
    prstatus.pr_pgrp = info.pgrp;
    prstatus.pr_sid = info.sid;
    std::memcpy(&prstatus.pr_reg, &r.general, sizeof prstatus.pr_reg);
    prstatus.pr_fpvalid = r.floating_valid ? 1 : 0;
    AddNote(notes, "CORE", NT_PRSTATUS, &prstatus, sizeof prstatus);
    if (i == 0) {
      elf_prpsinfo psinfo{};
      psinfo.pr_state = static_cast<char>(std::string("RSDTZW").find(info.state));
      psinfo.pr_sname = info.state;
      psinfo.pr_zomb = info.state == 'Z' ? 1 : 0;
      psinfo.pr_nice = static_cast<char>(info.nice);
      psinfo.pr_flag = info.flags;
      psinfo.pr_uid = info.uid;
      psinfo.pr_gid = info.gid;
      psinfo.pr_pid = pid;
      psinfo.pr_ppid = info.ppid;
      psinfo.pr_pgrp = info.pgrp;
      psinfo.pr_sid = info.sid;
      std::strncpy(psinfo.pr_fname, info.comm.c_str(), sizeof psinfo.pr_fname - 1);
      std::strncpy(psinfo.pr_psargs, info.args.c_str(), sizeof psinfo.pr_psargs - 1);
      AddNote(notes, "CORE", NT_PRPSINFO, &psinfo, sizeof psinfo);
      if (crash) {
        siginfo_t si{};
        si.si_signo = crash->signal;
        si.si_code = crash->code;
        if (crash->signal == SIGSEGV || crash->signal == SIGBUS || crash->signal == SIGILL ||
            crash->signal == SIGFPE) {
          si.si_addr = reinterpret_cast<void*>(crash->fault_address);
        }
        AddNote(notes, "CORE", NT_SIGINFO, &si, sizeof si);
      }
      const std::string auxv = ReadWhole("/proc/" + std::to_string(pid) + "/auxv");
      if (!auxv.empty()) AddNote(notes, "CORE", NT_AUXV, auxv.data(), auxv.size());
      const std::string files = FileNote(maps, page);
      AddNote(notes, "CORE", NT_FILE, files.data(), files.size());
    }
    if (r.floating_valid) AddNote(notes, "CORE", NT_PRFPREG, &r.floating, sizeof r.floating);
  }

  // Layout.
  const std::size_t phnum = 1 + maps.size();
  if (phnum >= PN_XNUM) return Fail(error, status::kNotSupported, "too many mappings for one dump");
  const std::uint64_t notes_offset = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
  std::uint64_t offset = (notes_offset + notes.size() + page - 1) / page * page;
  for (auto& m : maps) {
    m.dump_size = DumpSize(m, page);
    m.file_offset = offset;
    offset += m.dump_size;
  }

  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    return FailErrno(error, errno, "cannot size the dump");
  }

  Elf64_Ehdr ehdr{};
  std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
  ehdr.e_ident[EI_CLASS] = ELFCLASS64;
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_ident[EI_VERSION] = EV_CURRENT;
  ehdr.e_ident[EI_OSABI] = ELFOSABI_NONE;
  ehdr.e_type = ET_CORE;
  ehdr.e_machine = kMachine;
  ehdr.e_version = EV_CURRENT;
  ehdr.e_phoff = sizeof(Elf64_Ehdr);
  ehdr.e_ehsize = sizeof(Elf64_Ehdr);
  ehdr.e_phentsize = sizeof(Elf64_Phdr);
  ehdr.e_phnum = static_cast<Elf64_Half>(phnum);

  std::vector<Elf64_Phdr> phdrs(phnum);
  phdrs[0].p_type = PT_NOTE;
  phdrs[0].p_offset = notes_offset;
  phdrs[0].p_filesz = notes.size();
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    Elf64_Phdr& p = phdrs[i + 1];
    p.p_type = PT_LOAD;
    p.p_offset = m.file_offset;
    p.p_vaddr = m.start;
    p.p_filesz = m.dump_size;
    p.p_memsz = m.end - m.start;
    p.p_flags = (m.readable() ? PF_R : 0) | (m.writable() ? PF_W : 0) | (m.executable() ? PF_X : 0);
    p.p_align = page;
  }
  if (const Status s = WriteAt(fd, &ehdr, sizeof ehdr, 0, error)) return s;
  if (const Status s = WriteAt(fd, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr), sizeof ehdr, error)) return s;
  if (const Status s = WriteAt(fd, notes.data(), notes.size(), static_cast<off_t>(notes_offset), error)) return s;

  const std::string mem_path = "/proc/" + std::to_string(pid) + "/mem";
  const UniqueFd mem(::open(mem_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) return FailErrno(error, errno, "cannot open " + mem_path);
  std::vector<char> buffer(kChunk);
  Status result = status::kSuccess;
  for (const auto& m : maps) {
    if (m.dump_size == 0) continue;
    if ((result = CopyMemory(mem.get(), fd, m, page, buffer, error)) != status::kSuccess) break;
  }
  if (result == status::kSuccess && ::fsync(fd) != 0) result = FailErrno(error, errno, "cannot flush the dump");
  return result;
}

namespace {

// Opens the folder and checks what CheckDumpFolder checks on the open folder,
// so that the folder checked is the folder written to.
UniqueFd OpenDumpFolder(const std::string& folder, Status& status, std::string* error) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    status = FailErrno(error, errno, "cannot open dump folder " + folder);
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    status = FailErrno(error, errno, "cannot examine dump folder " + folder);
  } else if (st.st_uid != 0 && st.st_uid != identity::ProcessUid()) {
    status = Fail(error, status::kAccessDenied, "dump folder " + folder + " belongs to another user");
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    status = Fail(error, status::kAccessDenied, "dump folder " + folder + " is writable by other users");
  } else {
    status = status::kSuccess;
    return fd;
  }
  return UniqueFd();
}

}  // namespace

Status CheckDumpFolder(const std::string& folder, std::string* error) {
  Status status = status::kSuccess;
  OpenDumpFolder(folder, status, error);
  return status;
}

Status WriteCoreFile(std::int32_t pid, const std::string& folder, const std::string& name, const CrashFacts* crash,
                     std::string* error) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(error, status::kInvalidName, "no file name for the dump");
  }
  Status status = status::kSuccess;
  const UniqueFd dir = OpenDumpFolder(folder, status, error);
  if (!dir) return status;
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    return FailErrno(error, err, "cannot create dump " + folder + "/" + name);
  }
  status = WriteCore(pid, fd.get(), crash, error);
  fd.reset();
  // A dump that failed is no dump: nothing partial stays (the folder is
  // nobody else's, so the name is still the file made here).
  if (status != status::kSuccess) ::unlinkat(dir.get(), name.c_str(), 0);
  return status;
}

}  // namespace platform::dump
