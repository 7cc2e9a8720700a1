#include "platform/shm/bus_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <mutex>

namespace vondle::shm {
namespace {

// Plain pointer: read in the handler, so no dynamic initialisation.
thread_local sigjmp_buf* t_env = nullptr;

struct sigaction g_previous {};
std::once_flag g_installed;

void OnBus(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* env = t_env) {
    t_env = nullptr;
    siglongjmp(*env, 1);
  }
  const struct sigaction& prev = g_previous;
  if ((prev.sa_flags & SA_SIGINFO) != 0) {
    if (prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  const bool sent = info == nullptr || info->si_code <= 0;
  // A sent SIGBUS the process ignored before stays ignored.
  if (sent && (prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler == SIG_IGN) return;
  // The default action (an ignored SIGBUS of a fault would repeat the
  // fault for ever): restore it; the faulting access runs again on return
  // and ends the process, a signal sent by kill is raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGBUS, &dfl, nullptr);
  if (sent) raise(SIGBUS);
}

}  // namespace

void InstallBusHandler() noexcept {
  std::call_once(g_installed, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnBus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_previous);
  });
}

bool RunBusGuarded(void (*fn)(void*), void* arg) noexcept {
  InstallBusHandler();
  sigjmp_buf env;
  sigjmp_buf* const outer = t_env;
  // The mask is saved so that the jump out of the handler unblocks SIGBUS.
  if (sigsetjmp(env, 1) != 0) {
    t_env = outer;
    return false;
  }
  t_env = &env;
  fn(arg);
  t_env = outer;
  return true;
}

}  // namespace vondle::shm
