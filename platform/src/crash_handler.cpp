// Exception filters on Linux: one process-wide sigaction handler for the
// fault signals, an alternate signal stack per filtered thread (a stack
// overflow still gets its report), and a thread-local chain of filters. The
// handler builds a Windows-style exception record, asks the faulting
// thread's innermost filter, then restores the action that was there before
// (the default one in the product) and re-raises, so the process ends as the
// fault would have ended it.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/crash.h"
#include "platform/threads.h"

namespace {

struct FilterFrame {
  PEXCEPTION_FILTER filter;
  PVOID context;
  DWORD threadId;
  FilterFrame* previous;
};

// initial-exec: reading it in the handler must not allocate.
__attribute__((tls_model("initial-exec"))) thread_local FilterFrame* t_frame = nullptr;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackBytes = 256 * 1024;  // the report's formatting runs on it

std::once_flag g_installOnce;
// The actions in place before ours: a fault goes on to them, as a Windows
// filter's "continue search" goes on to the next handler (in the product
// that is the default action, under a sanitizer its report).
struct sigaction g_previous[sizeof(kFaultSignals) / sizeof(kFaultSignals[0])];
std::atomic<int> g_inHandler{0};

// The thread's alternate stack, released when the thread ends.
class AltStack {
 public:
  void Ensure() {
    if (memory_) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackBytes) {
      return;  // one of sufficient size is already there
    }
    void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackBytes;
    if (sigaltstack(&stack, &previous_) != 0) {
      munmap(memory, kAltStackBytes);
      return;
    }
    memory_ = memory;
  }
  ~AltStack() {
    if (!memory_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, kAltStackBytes);
  }

 private:
  void* memory_ = nullptr;
  stack_t previous_{};
};

thread_local AltStack t_altStack;

DWORD ExceptionCode(int signal, int code) {
  switch (signal) {
    case SIGSEGV: return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS: return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        default: return EXCEPTION_FLT_INVALID_OPERATION;
      }
    default: return STATUS_FATAL_APP_EXIT;
  }
}

void FillContext(const void* userContext, EXCEPTION_RECORD* record, CONTEXT* context, bool* write) {
  *write = false;
  if (!userContext) return;
  const auto* uc = static_cast<const ucontext_t*>(userContext);
#if defined(__x86_64__)
  context->Rip = static_cast<DWORD64>(uc->uc_mcontext.gregs[REG_RIP]);
  context->Rsp = static_cast<DWORD64>(uc->uc_mcontext.gregs[REG_RSP]);
  context->Rbp = static_cast<DWORD64>(uc->uc_mcontext.gregs[REG_RBP]);
  *write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;  // page-fault error code: write access
#elif defined(__aarch64__)
  context->Rip = uc->uc_mcontext.pc;
  context->Rsp = uc->uc_mcontext.sp;
  context->Rbp = uc->uc_mcontext.regs[29];
#else
  (void)uc;
#endif
  record->ExceptionAddress = reinterpret_cast<PVOID>(context->Rip);
}

void ReRaise(int signal) {
  struct sigaction next {};
  next.sa_handler = SIG_DFL;
  sigemptyset(&next.sa_mask);
  for (size_t i = 0; i < sizeof(kFaultSignals) / sizeof(kFaultSignals[0]); ++i) {
    if (kFaultSignals[i] == signal && g_previous[i].sa_handler != SIG_IGN) next = g_previous[i];
  }
  sigaction(signal, &next, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  // A fault that raise did not end (a synchronous one) recurs on return and
  // meets the next action.
}

void FaultHandler(int signal, siginfo_t* info, void* userContext) {
  FilterFrame* frame = t_frame;
  // A fault inside a filter goes straight to the default action.
  if (frame && frame->filter && g_inHandler.fetch_add(1) == 0) {
    EXCEPTION_RECORD record;
    std::memset(&record, 0, sizeof(record));
    CONTEXT context;
    std::memset(&context, 0, sizeof(context));
    bool write = false;
    record.ExceptionCode = ExceptionCode(signal, info ? info->si_code : 0);
    FillContext(userContext, &record, &context, &write);
    if (signal == SIGSEGV || signal == SIGBUS) {
      record.NumberParameters = 2;
      record.ExceptionInformation[0] = write ? 1 : 0;
      record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info ? info->si_addr : nullptr);
    }
    EXCEPTION_POINTERS pointers{&record, &context};
    frame->filter(&pointers, frame->context);
  }
  ReRaise(signal);
}

void InstallHandler() {
  struct sigaction action {};
  action.sa_sigaction = FaultHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFaultSignals) sigaddset(&action.sa_mask, signal);
  for (size_t i = 0; i < sizeof(kFaultSignals) / sizeof(kFaultSignals[0]); ++i) {
    sigaction(kFaultSignals[i], &action, &g_previous[i]);
  }
}

}  // namespace

DWORD CrashCurrentThreadId() { return t_frame ? t_frame->threadId : 0; }

DWORD RunWithExceptionFilter(DWORD (*body)(LPVOID), LPVOID parameter, PEXCEPTION_FILTER filter,
                             PVOID filterContext) {
  std::call_once(g_installOnce, [] {
    CaptureCrashProcessFacts();
    InstallHandler();
  });
  t_altStack.Ensure();
  FilterFrame frame{filter, filterContext, GetCurrentThreadId(), t_frame};
  t_frame = &frame;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // seen by this thread's handler
  const DWORD result = body(parameter);
  t_frame = frame.previous;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return result;
}
