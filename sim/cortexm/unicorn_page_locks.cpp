// Unicorn 2.0.1 wraps every guest store to RAM in page_collection_lock/unlock: each call builds a
// tree of page locks with allocations of its own and frees it again, so that threads of
// multi-threaded TCG sharing one code cache cannot translate a page while another invalidates it.
// Every engine of ours has its own code cache and runs on one thread at a time, so those locks
// guard nothing here, yet they took about a fifth of the host time of a busy node. The
// invalidation itself, which throws away code a store overwrites, still runs.
//
// The executable exports these two names (see this folder's CMakeLists.txt), so the engine's calls
// through its PLT come here. What they return is only ever handed back to the unlock on the ARM
// target of that release (checked in its machine code: the invalidation takes the page, not the
// set), so an empty set is enough. On any other release of the engine they pass the call on to
// the engine's own functions, untouched.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cpu_internal.h"

namespace sim::cpu_detail {
namespace {

using LockFn = void* (*)(void* uc, std::uint64_t start, std::uint64_t end);
using UnlockFn = void (*)(void* set);

// The one release whose code the empty set was checked against: 2.0.1 (major, minor, patch, extra).
constexpr unsigned kCheckedRelease = 0x0200'01FF;

struct PageLocks {
  bool skipped = false;
  LockFn lock = nullptr;
  UnlockFn unlock = nullptr;
};

const PageLocks& page_locks() {
  static const PageLocks locks = [] {
    PageLocks l;
    l.skipped = uc_version(nullptr, nullptr) == kCheckedRelease;
    if (!l.skipped) {
      l.lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "page_collection_lock_arm"));
      l.unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "page_collection_unlock_arm"));
      if (l.lock == nullptr || l.unlock == nullptr) {
        std::fputs("boardsim: this Unicorn calls page_collection_lock_arm but does not define it\n", stderr);
        std::abort();
      }
    }
    return l;
  }();
  return locks;
}

// Never read or written: only its address is handed out and recognised.
char g_no_locks;

}  // namespace

bool unicorn_page_locks_skipped() { return page_locks().skipped; }

}  // namespace sim::cpu_detail

extern "C" {

// Declared here with the engine's own names; the engine has no header for them.
void* page_collection_lock_arm(void* uc, std::uint64_t start, std::uint64_t end);
void page_collection_unlock_arm(void* set);

void* page_collection_lock_arm(void* uc, std::uint64_t start, std::uint64_t end) {
  const auto& l = sim::cpu_detail::page_locks();
  return l.skipped ? &sim::cpu_detail::g_no_locks : l.lock(uc, start, end);
}

void page_collection_unlock_arm(void* set) {
  if (set == &sim::cpu_detail::g_no_locks) return;
  sim::cpu_detail::page_locks().unlock(set);
}

}  // extern "C"
